#include "live/session_socket.h"

#include <functional>
#include <utility>

#include "auth/credentials.h"
#include "auth/device_store.h"
#include "live/hub.h"
#include "server/app_state.h"
#include "server/route_helpers.h"

namespace quarlo {

namespace socket_detail {
// What starts the loop of one upgraded connection (session_socket_loop.cpp,
// where Beast is; this file stays without it).
std::function<void(std::unique_ptr<WebSocketConnection>)> session_socket_starter(
    std::shared_ptr<AppState> state, bool pre_authenticated, std::optional<std::string> device);
}  // namespace socket_detail

namespace {

constexpr std::string_view kSigV1 = "sig.v1";
constexpr std::string_view kBearerPrefix = "bearer.";

std::string_view trim_ws(std::string_view s) {
  const auto* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

template <class F>
void for_each_piece(std::string_view text, F f) {
  for (;;) {
    auto comma = text.find(',');
    if (!f(trim_ws(text.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<SocketSubprotocol> choose_socket_subprotocol(std::optional<std::string_view> header) {
  std::string_view text;
  if (header && is_visible_ascii(*header)) text = *header;
  std::optional<SocketSubprotocol> bearer;
  for_each_piece(text, [&](std::string_view piece) {
    if (piece.starts_with(kBearerPrefix)) {
      bearer = SocketSubprotocol{std::string(piece),
                                 std::string(piece.substr(kBearerPrefix.size()))};
      return false;
    }
    return true;
  });
  if (bearer) return bearer;
  bool sig = false;
  for_each_piece(text, [&](std::string_view piece) {
    sig = piece == kSigV1;
    return !sig;
  });
  if (sig) return SocketSubprotocol{std::string(kSigV1), std::nullopt};
  return std::nullopt;
}

AttachSize attach_size(const std::optional<json::Json>& cols, const std::optional<json::Json>& rows) {
  auto dim = [](const std::optional<json::Json>& v) -> std::optional<std::uint16_t> {
    if (!v || !v->is_number_integer()) return std::nullopt;
    std::int64_t n;
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > 65535) return std::nullopt;
      n = static_cast<std::int64_t>(u);
    } else {
      n = v->get<std::int64_t>();
    }
    if (n < kMinViewerSize || n > kMaxViewerSize) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  };
  auto c = dim(cols);
  auto r = dim(rows);
  if (!c || !r) return {};
  return {true, *c, *r};
}

HttpResponse ws_route(const std::shared_ptr<AppState>& state, Request& req) {
  if (auto refused = websocket_handshake_refusal(req)) return std::move(*refused);
  auto choice = choose_socket_subprotocol(header_text("sec-websocket-protocol", req.headers));
  if (!choice) return unauthorized_reply(req.ctx);
  std::optional<std::string> device;
  if (choice->bearer_token) {
    // Devices carry no bearer token today, so this refuses every one; a
    // device it ever names starts the connection as that device.
    auto table = state->auth.devices.lock();
    const DeviceRecord* found = find_device_by_token(*table, *choice->bearer_token);
    if (!found) return unauthorized_reply(req.ctx);
    device = found->id;
  }
  auto upgrade = std::make_shared<WebSocketUpgrade>();
  upgrade->subprotocol = choice->chosen;
  const bool pre_authenticated = choice->bearer_token.has_value();
  upgrade->start = socket_detail::session_socket_starter(state, pre_authenticated, device);
  HttpResponse r;
  r.status = 101;
  r.websocket_upgrade = std::move(upgrade);
  return r;
}

}  // namespace quarlo
