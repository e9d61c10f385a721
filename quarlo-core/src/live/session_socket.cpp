#include "live/session_socket.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <random>
#include <utility>
#include <variant>

#include "server/app_state.h"
#include "server/asio_blocking.h"
#include "server/route_helpers.h"
#include "auth/credentials.h"
#include "auth/device_store.h"
#include "foundation/home.h"
#include "live/hub.h"
#include "lib/digest.h"
#include "lib/log.h"
#include "live/session_socket_messages.h"
#include "server/websocket_connection.h"
#include "capture/mirror_stream.h"
#include "usage/audit_input.h"
#include "usage/stats.h"
#include "usage/usage.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice.

namespace quarlo {

namespace beast = boost::beast;

// ---- the upgrade ----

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

namespace {
void start_session_socket(std::unique_ptr<WebSocketConnection> conn,
                          std::shared_ptr<AppState> state, bool pre_authenticated,
                          std::optional<std::string> device_id);
}  // namespace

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
  upgrade->start = [state, pre_authenticated, device](std::unique_ptr<WebSocketConnection> c) {
    start_session_socket(std::move(c), state, pre_authenticated, device);
  };
  HttpResponse r;
  r.status = 101;
  r.websocket_upgrade = std::move(upgrade);
  return r;
}

// ---- the loop ----

namespace {

namespace asio = boost::asio;
namespace websocket = beast::websocket;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
using Clock = std::chrono::steady_clock;

constexpr auto kPingPeriod = std::chrono::milliseconds(kSocketPingPeriodMs);
constexpr auto kCloseWait = std::chrono::milliseconds(kSocketCloseWaitMs);

std::atomic<std::uint64_t> g_connection_numbers{1};

constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kDeviceRevoked = "device revoked";
constexpr std::string_view kNotPermitted = "session: not permitted";
constexpr std::string_view kScope = "scope";
constexpr std::string_view kCaptureRefused = "role: screen capture not permitted";
constexpr std::string_view kMirrorUnavailable = "screen mirroring is not available on this computer";

// Attention goes to the daemon's store; a state without session services
// has none, and then nothing is noted and no `attention` message is sent.
void wake_attention_notifier(AppState& state) {
  if (state.attention) state.attention->wake.notify();
}
std::optional<json::OrderedJson> attention_state_json(AppState& state, std::string_view session) {
  if (!state.attention) return std::nullopt;
  return attention_session_state(*state.attention, session).to_json();
}

DevicePermissions deny_all_permissions() {
  DevicePermissions p;
  p.role = Role::kView;
  for (bool* f : {&p.canCreate, &p.canWriteFiles, &p.canGit, &p.canCapture, &p.canKill,
                  &p.canPreview, &p.canBrowseFiles, &p.canReadHistory, &p.canPush})
    *f = false;
  p.allowedSessions = std::vector<std::string>{};
  return p;
}

// The pin of a session admits the device: read afresh, or from the cache.
bool pin_admits(const AppState& state, const std::string& session,
                const std::optional<std::string>& device, bool cached) {
  if (!state.device_pins) return false;  // session management is not wired in
  if (cached) return state.device_pins->device_passes_pin_cached(session, device);
  return session_pin_admits(*state.device_pins, session, device);
}

// The attached session still admits the connection: its cached pin and the
// device's allowed sessions. Blocking (the pin may be asked of the host).
bool still_admitted(const AppState& state, const std::string& session,
                    const std::optional<std::string>& device,
                    const std::optional<std::vector<std::string>>& allowed) {
  return pin_admits(state, session, device, true) && list_allows(allowed, session);
}

// Everything one connection owns; shared between the loop and its reader.
struct Conn {
  explicit Conn(WebSocketConnection& c)
      : ws(std::move(c.ws)),
        open_count(std::move(c.open_count)),
        wake(ws.get_executor()),
        consumed(ws.get_executor()),
        send_watch(ws.get_executor()) {}

  WebSocketStream ws;
  std::shared_ptr<void> open_count;
  asio::steady_timer wake;      // cancelled whenever a source may be ready
  asio::steady_timer consumed;  // cancelled when the loop took the frame
  // When the send under way began. One that outlives the liveness window
  // (the client stopped reading, maybe while it still pings) marks the
  // connection overdue: it ends as soon as the send lets go.
  std::optional<Clock::time_point> sending_since;
  bool send_overdue = false;
  asio::steady_timer send_watch;
  // The session output this connection receives, dropped when overdue.
  HubPtr viewing_hub;
  std::uint64_t viewer = 0;

  // The reader's latest frame, until the loop takes it.
  enum class FrameKind { kText, kEnd };
  std::optional<std::pair<FrameKind, std::string>> frame;
  bool alive = true;
  bool ending = false;

  // From any thread.
  static void wake_from_anywhere(const std::weak_ptr<Conn>& weak) {
    auto c = weak.lock();
    if (!c) return;
    asio::post(c->ws.get_executor(), [weak] {
      if (auto c = weak.lock()) c->wake.cancel();
    });
  }
};

asio::awaitable<void> read_frames(std::shared_ptr<Conn> c) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c->ws.async_read(buffer, tuple_awaitable);
    c->alive = true;
    if (ec || !c->ws.got_text()) {
      c->frame.emplace(Conn::FrameKind::kEnd, std::string());
      c->wake.cancel();
      co_return;
    }
    c->frame.emplace(Conn::FrameKind::kText, beast::buffers_to_string(buffer.data()));
    c->wake.cancel();
    // One frame at a time: the next is read once the loop has taken this.
    while (c->frame && !c->ending) {
      c->consumed.expires_at(Clock::time_point::max());
      auto [wec] = co_await c->consumed.async_wait(tuple_awaitable);
    }
    if (c->ending) co_return;
  }
}

// Watches the connection's sends. A send still under way after the
// liveness window makes the connection overdue: the session's output stops
// queueing for it at once, and the socket is cut when the send is still
// stuck one more window later. Timers only here, none per message.
asio::awaitable<void> watch_sends(std::shared_ptr<Conn> c, std::shared_ptr<AppState> state) {
  const auto window = std::chrono::milliseconds(kSocketPingPeriodMs);
  for (;;) {
    const auto since = c->sending_since;
    c->send_watch.expires_at(since ? *since + window : Clock::now() + window);
    auto [ec] = co_await c->send_watch.async_wait(tuple_awaitable);
    if (c->ending) co_return;
    if (!c->sending_since || Clock::now() - *c->sending_since < window) continue;
    c->send_overdue = true;
    if (c->viewing_hub) {
      HubPtr hub = c->viewing_hub;
      const std::uint64_t viewer = c->viewer;
      // Blocking (a size decision may ask the host): off the event loop.
      state->blocking.submit([hub, viewer] { hub_remove_viewer(*hub, viewer); });
    }
    c->send_watch.expires_after(window);
    auto [cec] = co_await c->send_watch.async_wait(tuple_awaitable);
    if (c->ending || !c->sending_since) co_return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
    co_return;
  }
}

// A pending batch of one broadcast receiver: values are handled one per
// pass of the wait.
template <class T>
struct Pending {
  std::unique_ptr<typename Broadcast<T>::Receiver> rx;
  std::deque<std::optional<T>> values;  // nothing: the receiver lagged

  bool ready() {
    if (values.empty()) {
      auto batch = rx->drain();
      if (batch.missed) values.emplace_back(std::nullopt);
      for (auto& v : batch.values) values.emplace_back(std::move(v));
    }
    return !values.empty();
  }
  std::optional<T> take() {
    auto v = std::move(values.front());
    values.pop_front();
    return v;
  }
};

struct Attachment {
  HubPtr hub;
  std::uint64_t viewer = 0;
  std::unique_ptr<ViewerQueue::Receiver> rx;
};

class SessionSocket {
 public:
  SessionSocket(std::shared_ptr<Conn> c, std::shared_ptr<AppState> state, bool pre_authenticated,
                std::optional<std::string> device)
      : c_(std::move(c)),
        state_(std::move(state)),
        authenticated_(pre_authenticated),
        permissions_(deny_all_permissions()),
        number_(g_connection_numbers.fetch_add(1)) {
    if (device) adopt_device(*device);
  }

  asio::awaitable<void> run();

 private:
  enum Source { kClient, kDevices, kSessions, kAttention, kShutdown, kTick, kMirror, kViewer };
  static constexpr int kSourceCount = 8;

  bool ready(int source);
  // Each handler says whether the loop goes on.
  asio::awaitable<bool> handle(int source);
  asio::awaitable<bool> on_text(const std::string& text);
  asio::awaitable<bool> on_auth(const ClientAuth& m);
  asio::awaitable<bool> on_attach(const ClientAttach& m);
  asio::awaitable<bool> on_stdin(const ClientStdin& m);
  asio::awaitable<bool> on_resize(const ClientResize& m);
  asio::awaitable<bool> on_mirror_subscribe(const ClientMirrorSubscribe& m);
  asio::awaitable<bool> on_mirror_frame();
  bool may_capture() const {
    return permissions_.role == Role::kFull && permissions_.canCapture;
  }
  asio::awaitable<bool> on_viewer_message();
  asio::awaitable<bool> on_device_change(const std::optional<std::string>& id);
  asio::awaitable<bool> on_session_event(const SessionMetaEvent& e);
  asio::awaitable<bool> on_attention(const std::string& id);
  asio::awaitable<bool> still_admitted_or_detach();
  asio::awaitable<void> detach();
  asio::awaitable<void> finish();

  asio::awaitable<bool> send(const ServerMessage& m);
  // A frame of the connection's own (a message, a ping), watched by
  // watch_sends; false when the loop must end.
  template <class WriteOp>
  asio::awaitable<bool> write_within_window(WriteOp op);
  // Views only: these are awaited inside one expression.
  asio::awaitable<bool> send_error(std::optional<std::string_view> code, std::string_view message);
  asio::awaitable<void> close_with(websocket::close_reason reason);

  // Device checks: the record still admits the connection (full: with the
  // key bound at `auth`). On a pass the permissions are refreshed unless
  // `refresh` is false; `record_permissions` receives the record's.
  bool device_check(bool full, bool refresh = true,
                    DevicePermissions* record_permissions = nullptr);
  void adopt_device(const std::string& id);
  // The device replaced its key: only the holder of the bound key can do
  // that, so the connection follows it to the new one.
  void follow_rotated_key();
  bool may_type() const { return permissions_.role != Role::kView; }


  std::shared_ptr<Conn> c_;
  std::shared_ptr<AppState> state_;
  std::string nonce_;
  bool authenticated_;
  std::optional<std::string> device_id_;
  DevicePermissions permissions_;
  std::optional<std::string> bound_key_;
  std::string audit_actor_ = "token";
  std::string role_label_ = "full";
  const std::uint64_t number_;
  std::optional<Attachment> attachment_;
  bool stopping_ = false;
  std::uint64_t stop_callback_ = 0;
  Clock::time_point next_tick_;
  Pending<std::string> devices_;
  Pending<SessionMetaEvent> sessions_;
  Pending<std::string> attention_;
  // At most one mirror subscription, and the frames taken from it not yet
  // sent (nothing: frames were skipped because this socket fell behind).
  std::unique_ptr<MirrorSubscription> mirror_;
  std::deque<std::optional<MirrorFramePtr>> mirror_frames_;
  std::minstd_rand random_{std::random_device{}()};
};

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

template <class WriteOp>
asio::awaitable<bool> SessionSocket::write_within_window(WriteOp op) {
  c_->sending_since = Clock::now();
  const bool ok = co_await op();
  c_->sending_since.reset();
  if (c_->send_overdue) {
    log_err("ws: closed a client that stopped reading its output");
    websocket::close_reason backlog(websocket::close_code::try_again_later, "output backlog");
    co_await close_with(backlog);
    co_return false;
  }
  co_return ok;
}

asio::awaitable<bool> SessionSocket::send(const ServerMessage& m) {
  const std::string text = write_server_message(m);
  auto write = [this, &text]() -> asio::awaitable<bool> {
    c_->ws.text(true);
    auto [ec, n] = co_await c_->ws.async_write(asio::buffer(text), tuple_awaitable);
    co_return !ec;
  };
  const bool sent = co_await write_within_window(write);
  co_return sent;
}

asio::awaitable<bool> SessionSocket::send_error(std::optional<std::string_view> code,
                                                std::string_view message) {
  std::optional<std::string> code_text;
  if (code) code_text = std::string(*code);
  ServerMessage m = ServerError{std::move(code_text), std::string(message)};
  const bool sent = co_await send(m);
  co_return sent;
}

// Sends a close frame, waiting at most kCloseWait; the socket is cut after.
asio::awaitable<void> SessionSocket::close_with(websocket::close_reason reason) {
  asio::steady_timer guard(c_->ws.get_executor());
  guard.expires_after(kCloseWait);
  std::weak_ptr<Conn> weak = c_;
  guard.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().close(ignored);
    }
  });
  auto [ec] = co_await c_->ws.async_close(reason, tuple_awaitable);
  guard.cancel();
}

bool SessionSocket::ready(int source) {
  switch (source) {
    case kClient:
      return c_->frame.has_value();
    case kDevices:
      return devices_.ready();
    case kSessions:
      return sessions_.ready();
    case kAttention:
      return attention_.ready();
    case kShutdown:
      return stopping_;
    case kTick:
      return Clock::now() >= next_tick_;
    case kMirror:
      if (!mirror_) return false;
      if (mirror_frames_.empty()) {
        auto batch = mirror_->receiver().drain();
        for (auto& f : batch.values) mirror_frames_.emplace_back(std::move(f));
      }
      return !mirror_frames_.empty();
    case kViewer:
      return attachment_ && (attachment_->rx->size() > 0 || attachment_->rx->closed());
  }
  return false;
}

asio::awaitable<void> SessionSocket::run() {
  std::weak_ptr<Conn> weak = c_;
  auto waker = [weak] { Conn::wake_from_anywhere(weak); };
  next_tick_ = Clock::now() + kPingPeriod;
  c_->alive = true;
  devices_.rx = state_->device_changes.subscribe(waker);
  sessions_.rx = state_->session_events.subscribe(waker);
  attention_.rx = state_->attention_changes.subscribe(waker);
  stop_callback_ = state_->shutdown.on_set([weak] {
    if (auto c = weak.lock()) asio::post(c->ws.get_executor(), [weak] {
        if (auto c = weak.lock()) c->wake.cancel();
      });
  });
  // Answering a client's ping frame is the WebSocket layer's business; any
  // control frame counts as a sign of life.
  c_->ws.control_callback([weak](websocket::frame_type, beast::string_view) {
    if (auto c = weak.lock()) c->alive = true;
  });
  // Until `auth_ok` only small messages: a peer that has not signed in
  // must not make the daemon hold megabytes for it.
  c_->ws.read_message_max(authenticated_ ? kSocketMessageLimit : kSocketMessageLimitBeforeAuth);
  asio::co_spawn(c_->ws.get_executor(), read_frames(c_), asio::detached);
  asio::co_spawn(c_->ws.get_executor(), watch_sends(c_, state_), asio::detached);

  if (!authenticated_) {
    nonce_ = random_id();
    ServerMessage challenge = ServerChallenge{nonce_};
    co_await send(challenge);  // a failure shows at the next read
  }

  for (;;) {
    stopping_ = state_->shutdown.is_set();
    const int start = static_cast<int>(random_() % kSourceCount);
    int chosen = -1;
    for (int i = 0; i < kSourceCount && chosen < 0; ++i) {
      const int s = (start + i) % kSourceCount;
      if (ready(s)) chosen = s;
    }
    if (chosen < 0) {
      c_->wake.expires_at(next_tick_);
      auto [ec] = co_await c_->wake.async_wait(tuple_awaitable);
      continue;
    }
    const bool go_on = co_await handle(chosen);
    if (!go_on) break;
  }
  co_await finish();
}

asio::awaitable<bool> SessionSocket::handle(int source) {
  switch (source) {
    case kClient: {
      auto frame = std::move(*c_->frame);
      c_->frame.reset();
      c_->consumed.cancel();
      if (frame.first == Conn::FrameKind::kEnd) co_return false;
      const bool go_on = co_await on_text(frame.second);
      co_return go_on;
    }
    case kDevices: {
      auto v = devices_.take();
      const bool go_on = co_await on_device_change(v);
      co_return go_on;
    }
    case kSessions: {
      auto v = sessions_.take();
      if (!v) co_return true;  // a lagged receiver is ignored
      const bool go_on = co_await on_session_event(*v);
      co_return go_on;
    }
    case kAttention: {
      auto v = attention_.take();
      if (!v) co_return true;
      const bool go_on = co_await on_attention(*v);
      co_return go_on;
    }
    case kShutdown: {
      websocket::close_reason none;
      co_await close_with(none);
      co_return false;
    }
    case kTick: {
      next_tick_ = Clock::now() + kPingPeriod;
      if (!c_->alive) co_return false;
      c_->alive = false;
      auto ping = [this]() -> asio::awaitable<bool> {
        websocket::ping_data empty;
        auto [ec] = co_await c_->ws.async_ping(empty, tuple_awaitable);
        co_return !ec;
      };
      const bool sent = co_await write_within_window(ping);
      co_return sent;
    }
    case kViewer: {
      const bool go_on = co_await on_viewer_message();
      co_return go_on;
    }
    case kMirror: {
      const bool go_on = co_await on_mirror_frame();
      co_return go_on;
    }
  }
  co_return true;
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

asio::awaitable<void> SessionSocket::detach() {
  if (!attachment_) co_return;
  auto a = std::move(*attachment_);
  attachment_.reset();
  c_->viewing_hub.reset();
  HubPtr hub = a.hub;
  const std::uint64_t viewer = a.viewer;
  auto work = [hub, viewer] {
    hub_remove_viewer(*hub, viewer);
    return true;
  };
  co_await run_blocking(state_->blocking, work);
  a.rx.reset();
  if (state_->terminal_views.remove(number_)) wake_attention_notifier(*state_);
}

// The attached session is still admitted; otherwise the client is told, and
// the connection detaches and stays open. False only when the loop ends.
asio::awaitable<bool> SessionSocket::still_admitted_or_detach() {
  if (!attachment_) co_return true;
  const std::string session = attachment_->hub->id;
  auto state = state_;
  auto device = device_id_;
  auto allowed = permissions_.allowedSessions;
  auto check = [state, session, device, allowed] {
    return still_admitted(*state, session, device, allowed);
  };
  if (co_await run_blocking(state_->blocking, check)) co_return true;
  co_await send_error(kScope, kNotPermitted);
  co_await detach();
  co_return true;
}

asio::awaitable<bool> SessionSocket::on_attach(const ClientAttach& m) {
  const AttachSize size = attach_size(m.cols, m.rows);
  const bool sizes = size.valid && permissions_.role != Role::kView;
  std::optional<TermSize> requested;
  if (sizes) requested = TermSize{size.cols, size.rows};

  const std::string session = m.session_id;
  auto state = state_;
  auto device = device_id_;
  auto check = [state, session, device] { return pin_admits(*state, session, device, false); };
  const bool pinned_in = co_await run_blocking(state_->blocking, check);
  if (!pinned_in || !list_allows(permissions_.allowedSessions, session)) {
    co_await send_error(kScope, kNotPermitted);
    co_return true;
  }

  if (!state_->live_sessions) {
    // Session management is not wired into this daemon.
    const std::string text = SessionEngineError::unavailable().text();
    co_await send_error(std::nullopt, text);
    co_return true;
  }
  using Opened = std::optional<Result<HubPtr, HubOpenError>>;
  auto work = [state, session, requested]() -> Opened {
    return state->live_sessions->open_session_hub(session, requested);
  };
  Opened opened = co_await run_blocking(state_->blocking, work);
  if (!*opened) {
    const std::string text = opened->error().text();
    std::optional<std::string_view> code;
    if (text == SessionEngineError::unavailable().text()) code = "session_engine_unavailable";
    co_await send_error(code, text);
    co_return true;
  }
  HubPtr hub = std::move(opened->value());

  if (attachment_ && attachment_->hub->id == session) {
    // Still attached to this session's live hub: nothing to do. An
    // attachment to a hub whose output ended is replaced by the new hub,
    // with a replay, so the client's terminal does not stay frozen.
    if (attachment_->hub == hub || !attachment_->hub->has_ended()) co_return true;
    co_await detach();
  }
  const bool replaces = attachment_.has_value();
  co_await detach();

  auto [tx, rx] = ViewerQueue::make(kViewerQueueCapacity);
  auto receiver = std::make_unique<ViewerQueue::Receiver>(std::move(rx));
  std::weak_ptr<Conn> weak = c_;
  receiver->set_waker([weak] { Conn::wake_from_anywhere(weak); });
  const std::uint64_t viewer = hub_take_viewer_number(*hub);
  // Memory work only; the sizing may wait on the host, so it goes to the pool.
  hub_join_viewer(*hub, viewer, std::move(tx), requested, !replaces);
  auto add_viewer = [hub, viewer, replaces] {
    hub_size_for_viewer(*hub, viewer);
    if (!replaces) record_usage_event("terminal_opened");
    return true;
  };
  co_await run_blocking(state_->blocking, add_viewer);
  state_->terminal_views.put(number_, TerminalView{device_id_, session});
  if (device_id_) {
    if (state_->attention) attention_mark_seen(*state_->attention, session);
    wake_attention_notifier(*state_);
  }
  c_->viewing_hub = hub;
  c_->viewer = viewer;
  attachment_ = Attachment{hub, viewer, std::move(receiver)};
  co_return true;
}

asio::awaitable<bool> SessionSocket::on_stdin(const ClientStdin& m) {
  if (!attachment_) co_return true;
  HubPtr hub = attachment_->hub;
  const std::uint64_t viewer = attachment_->viewer;
  const bool reply = m.reply;
  const bool typing = may_type();
  std::string data = m.data;
  // One trip to the pool per keystroke: the admission check, the write and
  // the file work of statistics and audit, never on the event loop.
  auto state = state_;
  auto device = device_id_;
  auto allowed = permissions_.allowedSessions;
  auto actor = audit_actor_;
  auto role = role_label_;
  auto work = [state, device, allowed, hub, viewer, reply, typing, data, actor, role] {
    if (!still_admitted(*state, hub->id, device, allowed)) return false;
    if (!typing) return true;
    if (!reply) hub_note_input(*hub, viewer);
    // Attention hears of the input before the program can answer it, or the
    // answer could land in a redraw window and go uncounted.
    if (!reply && state->attention) attention_note_user_input(*state->attention, hub->id);
    (void)hub_write_input(*hub, data);  // a failed write is ignored
    if (!reply) {
      stats_note_input(hub->id);
      record_push_answer(hub->id);
    }
    note_input_for_audit(actor, role, hub->id, data.size(), now_iso8601());
    return true;
  };
  if (!co_await run_blocking(state_->blocking, work)) {
    co_await send_error(kScope, kNotPermitted);
    co_await detach();
  }
  co_return true;
}

asio::awaitable<bool> SessionSocket::on_resize(const ClientResize& m) {
  if (attachment_) {
    const bool go_on = co_await still_admitted_or_detach();
    if (!go_on) co_return false;
  }
  if (!attachment_ || !may_type()) co_return true;
  if (state_->attention) attention_note_output(*state_->attention, attachment_->hub->id);
  HubPtr hub = attachment_->hub;
  const std::uint64_t viewer = attachment_->viewer;
  const std::uint16_t cols = m.cols, rows = m.rows;
  auto work = [hub, viewer, cols, rows] {
    hub_viewer_resize(*hub, viewer, cols, rows);
    return true;
  };
  co_await run_blocking(state_->blocking, work);
  co_return true;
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

asio::awaitable<bool> SessionSocket::on_viewer_message() {
  auto next = attachment_->rx->try_receive();
  if (!next) {
    // The hub gave this viewer up: its queue overflowed.
    log_err("ws: closed a viewer that fell behind on session output");
    websocket::close_reason backlog(websocket::close_code::try_again_later, "output backlog");
    co_await close_with(backlog);
    co_return false;
  }
  if (!device_check(false)) {
    co_await send_error(std::nullopt, kDeviceRevoked);
    co_return false;
  }
  const std::string& session = attachment_->hub->id;
  // The cached pin answers from memory while it is fresh: output then goes
  // out without a trip to the blocking pool. The same cache and the same
  // freshness as before; only a stale entry makes the trip to ask the host.
  std::optional<bool> known;
  if (state_->device_pins) known = state_->device_pins->device_passes_pin_if_fresh(session, device_id_);
  bool pinned_in;
  if (known) {
    pinned_in = *known;
  } else {
    auto state = state_;
    auto device = device_id_;
    auto check = [state, session, device] { return pin_admits(*state, session, device, true); };
    pinned_in = co_await run_blocking(state_->blocking, check);
  }
  if (!pinned_in || !list_allows(permissions_.allowedSessions, session)) {
    co_await send_error(kScope, kNotPermitted);
    co_await detach();
    co_return true;
  }
  const bool sent = co_await send(*next);
  co_return sent;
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

asio::awaitable<void> SessionSocket::finish() {
  co_await detach();
  state_->terminal_views.remove(number_);
  mirror_.reset();
  mirror_frames_.clear();
  if (authenticated_) {
    // What this client typed goes into the audit log now, off the event loop.
    auto actor = audit_actor_;
    auto flush = [actor] {
      flush_actor_input_audit(actor);
      return true;
    };
    co_await run_blocking(state_->blocking, flush);
  }
  state_->shutdown.forget(stop_callback_);
  devices_.rx.reset();
  sessions_.rx.reset();
  attention_.rx.reset();
  c_->ending = true;
  c_->consumed.cancel();
  c_->wake.cancel();
  c_->send_watch.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(c_->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                   ignored);
  beast::get_lowest_layer(c_->ws).socket().close(ignored);
}

asio::awaitable<void> serve_socket(std::shared_ptr<Conn> c, std::shared_ptr<AppState> state,
                                   bool pre_authenticated, std::optional<std::string> device) {
  SessionSocket socket(c, std::move(state), pre_authenticated, std::move(device));
  co_await socket.run();
}

void start_session_socket(std::unique_ptr<WebSocketConnection> conn,
                          std::shared_ptr<AppState> state, bool pre_authenticated,
                          std::optional<std::string> device_id) {
  auto c = std::make_shared<Conn>(*conn);
  auto ex = c->ws.get_executor();
  asio::co_spawn(ex, serve_socket(std::move(c), std::move(state), pre_authenticated,
                                  std::move(device_id)),
                 asio::detached);
}

}  // namespace
}  // namespace quarlo
