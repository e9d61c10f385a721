// The session socket's messages other than the attached session's: sign-in
// over the nonce, the client's text frames, device, session-list and
// attention changes, and the screen mirror.
#include <variant>

#include "auth/credentials.h"
#include "auth/request_auth.h"
#include "foundation/home.h"
#include "live/session_socket_internal.h"
#include "server/asio_blocking.h"

namespace quarlo::socket_detail {

namespace {

constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kCaptureRefused = "role: screen capture not permitted";
constexpr std::string_view kMirrorUnavailable = "screen mirroring is not available on this computer";

// Attention goes to the daemon's store; a state without session services
// has none, and then no `attention` message is sent.
std::optional<json::OrderedJson> attention_state_json(AppState& state, std::string_view session) {
  if (!state.attention) return std::nullopt;
  return attention_session_state(*state.attention, session).to_json();
}

}  // namespace

void SessionSocket::adopt_device(const std::string& id) {
  auto table = state_->auth.devices.lock();
  const DeviceRecord* r = find_device(*table, id);
  if (!r) return;
  device_id_ = r->id;
  permissions_ = r->permissions;
  bound_key_ = r->publicKey;
  audit_actor_ = r->id;
  role_label_ = std::string(role_name(r->permissions.role));
}

bool SessionSocket::device_check(bool full, bool refresh, DevicePermissions* record_permissions) {
  if (!device_id_) return true;
  auto table = state_->auth.devices.lock();
  const DeviceRecord* r = find_device(*table, *device_id_);
  if (!r || r->revoked) return false;
  if (r->expiresAt) {
    auto ends = parse_timestamp_ms(*r->expiresAt);
    if (!ends || static_cast<std::int64_t>(*ends) <= state_->auth.wall_ms()) return false;
  }
  if (full && bound_key_ && (!r->publicKey || *r->publicKey != *bound_key_)) return false;
  if (refresh) permissions_ = r->permissions;
  if (record_permissions) *record_permissions = r->permissions;
  return true;
}

asio::awaitable<bool> SessionSocket::on_text(const std::string& text) {
  auto parsed = read_client_message(text);
  if (!parsed) co_return true;  // not a client message: ignored
  ClientMessage& m = *parsed;
  if (auto* auth = std::get_if<ClientAuth>(&m)) {
    const bool go_on = co_await on_auth(*auth);
    co_return go_on;
  }
  if (!authenticated_) {
    if (auto* ping = std::get_if<ClientPing>(&m)) {
      ServerMessage pong = ServerPong{ping->id};
      const bool sent = co_await send(pong);
      co_return sent;
    }
    co_return false;
  }
  if (!device_check(true)) {
    co_await send_error(std::nullopt, kDeviceRevoked);
    co_return false;
  }
  if (auto* a = std::get_if<ClientAttach>(&m)) {
    const bool go_on = co_await on_attach(*a);
    co_return go_on;
  }
  if (auto* s = std::get_if<ClientStdin>(&m)) {
    const bool go_on = co_await on_stdin(*s);
    co_return go_on;
  }
  if (auto* r = std::get_if<ClientResize>(&m)) {
    const bool go_on = co_await on_resize(*r);
    co_return go_on;
  }
  if (auto* ms = std::get_if<ClientMirrorSubscribe>(&m)) {
    const bool go_on = co_await on_mirror_subscribe(*ms);
    co_return go_on;
  }
  if (std::holds_alternative<ClientMirrorUnsubscribe>(m)) {
    mirror_.reset();
    mirror_frames_.clear();
    co_return true;
  }
  if (auto* ping = std::get_if<ClientPing>(&m)) {
    ServerMessage pong = ServerPong{ping->id};
    const bool sent = co_await send(pong);
    co_return sent;
  }
  co_return true;
}

asio::awaitable<bool> SessionSocket::on_auth(const ClientAuth& m) {
  bool ok = false;
  // A connection that was never challenged has no nonce, and a signature
  // over the empty text proves nothing.
  if (!nonce_.empty()) {
    auto table = state_->auth.devices.lock();
    const DeviceRecord* r = find_device(*table, m.device_id);
    if (r && verify_device_signature(*r, nonce_, m.signature)) {
      ok = true;
      permissions_ = r->permissions;
      device_id_ = r->id;
      bound_key_ = r->publicKey;
      audit_actor_ = r->id;
      role_label_ = std::string(role_name(r->permissions.role));
    }
  }
  if (!ok) {
    co_await send_error(std::nullopt, kUnauthorized);
    co_return false;
  }
  authenticated_ = true;
  c_->ws.read_message_max(kSocketMessageLimit);
  ServerMessage okm = ServerAuthOk{};
  co_await send(okm);  // a failure shows at the next read
  co_return true;
}

void SessionSocket::follow_rotated_key() {
  if (!device_id_ || !bound_key_) return;
  auto table = state_->auth.devices.lock();
  const DeviceRecord* r = find_device(*table, *device_id_);
  if (r && r->publicKey) bound_key_ = r->publicKey;
}

asio::awaitable<bool> SessionSocket::on_device_change(const std::optional<std::string>& id) {
  // Nothing: the receiver lagged, so this device may have changed too.
  if (!device_id_ || (id && *id != *device_id_)) co_return true;
  follow_rotated_key();
  DevicePermissions record;
  if (!device_check(true, false, &record)) {
    co_await send_error(std::nullopt, kDeviceRevoked);
    co_return false;
  }
  ServerMessage perms = ServerPerms{json::to_ordered(caller_permissions_json(device_id_, record))};
  if (!co_await send(perms)) co_return false;
  if (!device_check(true)) {
    co_await send_error(std::nullopt, kDeviceRevoked);
    co_return false;
  }
  if (mirror_ && !may_capture()) {
    mirror_.reset();
    mirror_frames_.clear();
    co_await send_error(std::nullopt, kCaptureRefused);
  }
  const bool go_on = co_await still_admitted_or_detach();
  co_return go_on;
}

asio::awaitable<bool> SessionSocket::on_session_event(const SessionMetaEvent& e) {
  if (!authenticated_) co_return true;
  auto state = state_;
  auto device = device_id_;
  const std::string session = e.session_id;
  auto check = [state, session, device] { return pin_admits(*state, session, device, false); };
  const bool pinned_in = co_await run_blocking(state_->blocking, check);
  if (!pinned_in || !list_allows(permissions_.allowedSessions, session)) co_return true;
  ServerMessage m = ServerSessionsChanged{e.session_id, e.name};
  const bool sent = co_await send(m);
  co_return sent;
}

asio::awaitable<bool> SessionSocket::on_attention(const std::string& id) {
  if (!authenticated_) co_return true;
  auto state = state_;
  auto device = device_id_;
  auto check = [state, id, device] { return pin_admits(*state, id, device, false); };
  const bool pinned_in = co_await run_blocking(state_->blocking, check);
  if (!pinned_in || !list_allows(permissions_.allowedSessions, id)) co_return true;
  auto attention = attention_state_json(*state_, id);
  if (!attention) co_return true;
  ServerMessage m = ServerAttention{id, std::move(*attention)};
  const bool sent = co_await send(m);
  co_return sent;
}

asio::awaitable<bool> SessionSocket::on_mirror_subscribe(const ClientMirrorSubscribe& m) {
  if (!may_capture()) {
    co_await send_error(std::nullopt, kCaptureRefused);
    co_return true;
  }
  if (!state_->mirrors) {
    co_await send_error(std::nullopt, kMirrorUnavailable);
    co_return true;
  }
  std::optional<std::uint32_t> fps;
  if (m.fps) fps = *m.fps;
  std::weak_ptr<Conn> weak = c_;
  auto subscribed = subscribe_mirror_frames(*state_->mirrors, mirror_interval(fps), m.device,
                                            [weak] { Conn::wake_from_anywhere(weak); });
  if (!subscribed) {
    const std::string text = subscribed.error();
    co_await send_error(std::nullopt, text);
    co_return true;
  }
  // The new subscription first, so a loop of the same device keeps running.
  mirror_ = std::move(*subscribed);
  mirror_frames_.clear();
  co_return true;
}

asio::awaitable<bool> SessionSocket::on_mirror_frame() {
  auto frame = std::move(mirror_frames_.front());
  mirror_frames_.pop_front();
  if (!frame || !*frame) co_return true;
  ServerMessage m = ServerMirrorFrame{(*frame)->data, (*frame)->frameId};
  const bool sent = co_await send(m);
  co_return sent;
}

}  // namespace quarlo::socket_detail
