// One upgraded connection of the session socket: its reader, the watch on
// its sends, and the loop that picks the next ready source (the client,
// device, session-list and attention changes, shutdown, the liveness tick,
// a mirror, the attached session's output) and hands it to its handler.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "lib/digest.h"
#include "lib/log.h"
#include "lib/tcp_send_progress.h"
#include "live/session_socket_internal.h"
#include "server/asio_blocking.h"
#include "usage/audit_input.h"

namespace quarlo::socket_detail {

namespace {

std::atomic<std::uint64_t> g_connection_numbers{1};

DevicePermissions deny_all_permissions() {
  DevicePermissions p;
  p.role = Role::kView;
  for (bool* f : {&p.canCreate, &p.canWriteFiles, &p.canGit, &p.canCapture, &p.canKill,
                  &p.canPreview, &p.canBrowseFiles, &p.canReadHistory, &p.canPush})
    *f = false;
  p.allowedSessions = std::vector<std::string>{};
  return p;
}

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
      (void)co_await c->consumed.async_wait(tuple_awaitable);
    }
    if (c->ending) co_return;
  }
}

// A new run of output starts at most this often: the age of the oldest
// output a client left waiting is known to within this step.
constexpr auto kWrittenStep = std::chrono::milliseconds(100);
// Runs remembered at most; beyond, a new write counts as part of the last,
// which only makes its output look older.
constexpr std::size_t kWrittenRunsMax = 1024;

int socket_fd(Conn& c) { return beast::get_lowest_layer(c.ws).socket().native_handle(); }

// Notes where a write begins, unless a run began within the step.
void note_write(Conn& c) {
  const auto now = Clock::now();
  if (!c.written.empty() && (now - c.written.back().at < kWrittenStep ||
                             c.written.size() >= kWrittenRunsMax))
    return;
  if (auto progress = tcp_send_progress(socket_fd(c)))
    c.written.push_back(Conn::WrittenRun{progress->written(), now});
}

// When the oldest output the kernel holds unacknowledged was written;
// nothing once the client has taken everything.
std::optional<Clock::time_point> oldest_unacknowledged(Conn& c) {
  if (c.written.empty()) return std::nullopt;
  auto progress = tcp_send_progress(socket_fd(c));
  if (!progress) return std::nullopt;
  if (progress->unacked == 0) {
    c.written.clear();
    return std::nullopt;
  }
  while (c.written.size() > 1 && c.written[1].position <= progress->acked) c.written.pop_front();
  return c.written.front().at;
}

// Watches the connection's output. Once some has waited for the client
// longer than the liveness window, the client stopped reading: its session
// output stops queueing for it at once, and the loop ends it with the
// backlog close as soon as no send is under way. A send still stuck a
// window after it became overdue is cut instead. Timers only here, none per
// message; the kernel is asked only when the timer fires.
asio::awaitable<void> watch_sends(std::shared_ptr<Conn> c, std::shared_ptr<AppState> state) {
  const auto window = kPingPeriod;
  while (!c->send_overdue) {
    const auto now = Clock::now();
    auto wake_at = now + window;
    bool due = false;
    auto check = [&](Clock::time_point since) {
      if (now >= since + window)
        due = true;
      else
        wake_at = std::min(wake_at, since + window);
    };
    if (c->sending_since) check(*c->sending_since);
    if (auto oldest = oldest_unacknowledged(*c)) check(*oldest);
    if (due) {
      c->send_overdue = true;
      log_err("ws: closed a client that stopped reading its output");
      if (c->viewing_hub) {
        HubPtr hub = c->viewing_hub;
        const std::uint64_t viewer = c->viewer;
        // Blocking (a size decision may ask the host): off the event loop.
        state->blocking.submit([hub, viewer] { hub_remove_viewer(*hub, viewer); });
      }
      c->wake.cancel();
      break;
    }
    c->send_watch.expires_at(wake_at);
    (void)co_await c->send_watch.async_wait(tuple_awaitable);
    if (c->ending) co_return;
  }
  for (;;) {
    if (c->ending || !c->sending_since) co_return;
    const auto cut_at = *c->sending_since + 2 * window;
    if (Clock::now() >= cut_at) break;
    c->send_watch.expires_at(cut_at);
    (void)co_await c->send_watch.async_wait(tuple_awaitable);
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(c->ws).socket().close(ignored);
}

}  // namespace

void Conn::wake_from_anywhere(const std::weak_ptr<Conn>& weak) {
  auto c = weak.lock();
  if (!c) return;
  asio::post(c->ws.get_executor(), [weak] {
    if (auto c = weak.lock()) c->wake.cancel();
  });
}

SessionSocket::SessionSocket(std::shared_ptr<Conn> c, std::shared_ptr<AppState> state,
                             bool pre_authenticated, std::optional<std::string> device)
    : c_(std::move(c)),
      state_(std::move(state)),
      authenticated_(pre_authenticated),
      permissions_(deny_all_permissions()),
      number_(g_connection_numbers.fetch_add(1)) {
  if (device) adopt_device(*device);
}

template <class WriteOp>
asio::awaitable<bool> SessionSocket::write_within_window(WriteOp op) {
  note_write(*c_);
  c_->sending_since = Clock::now();
  const bool ok = co_await op();
  c_->sending_since.reset();
  if (c_->send_overdue) {
    co_await close_for_backlog();
    co_return false;
  }
  co_return ok;
}

asio::awaitable<void> SessionSocket::close_for_backlog() {
  websocket::close_reason backlog(websocket::close_code::try_again_later, "output backlog");
  co_await close_with(backlog);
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
  (void)co_await c_->ws.async_close(reason, tuple_awaitable);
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
    // The watch found output the client left waiting too long.
    if (c_->send_overdue) {
      co_await close_for_backlog();
      break;
    }
    stopping_ = state_->shutdown.is_set();
    const int start = static_cast<int>(random_() % kSourceCount);
    int chosen = -1;
    for (int i = 0; i < kSourceCount && chosen < 0; ++i) {
      const int s = (start + i) % kSourceCount;
      if (ready(s)) chosen = s;
    }
    if (chosen < 0) {
      c_->wake.expires_at(next_tick_);
      (void)co_await c_->wake.async_wait(tuple_awaitable);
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

asio::awaitable<void> SessionSocket::finish() {
  co_await detach();
  state_->terminal_views.remove(number_);
  mirror_.reset();
  mirror_frames_.clear();
  if (authenticated_) {
    // What this client typed goes into the audit log now, off the event loop.
    // The bookkeeping of the last keys goes first, or it could come after.
    auto actor = audit_actor_;
    auto books = input_books_;
    auto flush = [actor, books] {
      books->drain();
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

namespace {

asio::awaitable<void> serve_socket(std::shared_ptr<Conn> c, std::shared_ptr<AppState> state,
                                   bool pre_authenticated, std::optional<std::string> device) {
  SessionSocket socket(c, std::move(state), pre_authenticated, std::move(device));
  co_await socket.run();
}

}  // namespace

std::function<void(std::unique_ptr<WebSocketConnection>)> session_socket_starter(
    std::shared_ptr<AppState> state, bool pre_authenticated, std::optional<std::string> device) {
  return [state, pre_authenticated, device](std::unique_ptr<WebSocketConnection> conn) {
    auto c = std::make_shared<Conn>(*conn);
    auto ex = c->ws.get_executor();
    asio::co_spawn(ex, serve_socket(std::move(c), state, pre_authenticated, device),
                   asio::detached);
  };
}

}  // namespace quarlo::socket_detail
