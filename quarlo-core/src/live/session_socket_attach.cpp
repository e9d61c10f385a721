// Attaching the session socket to one session through its output hub:
// the admission checks, the viewer's queue, typing and resizing, and the
// session's output going out to the client.
#include <boost/asio/buffer.hpp>

#include "foundation/home.h"
#include "lib/log.h"
#include "live/session_socket_internal.h"
#include "server/asio_blocking.h"
#include "usage/audit_input.h"
#include "usage/stats.h"
#include "usage/usage.h"

namespace quarlo::socket_detail {

namespace {

// Attention goes to the daemon's store; a state without session services
// has none, and then nothing is noted.
void wake_attention_notifier(AppState& state) {
  if (state.attention) state.attention->wake.notify();
}

}  // namespace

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
  // Not awaited: the replay and the output go out while the host resizes
  // (its size message follows on the viewer's queue). Every sizing step
  // works from the hub's viewers as they are then, so a detach that comes
  // first is no trouble.
  state_->blocking.submit([hub, viewer, replaces] {
    hub_size_for_viewer(*hub, viewer);
    if (!replaces) record_usage_event("terminal_opened");
  });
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

bool InputBookkeeping::add(Entry e) {
  std::lock_guard lock(mu_);
  // Keys typed meanwhile fold into one entry: the queue stays small however
  // fast the input comes.
  if (!queued_.empty()) {
    Entry& last = queued_.back();
    if (last.actor == e.actor && last.role == e.role && last.session == e.session &&
        last.typed == e.typed) {
      last.bytes += e.bytes;
      return false;
    }
  }
  queued_.push_back(std::move(e));
  if (due_) return false;
  due_ = true;
  return true;
}

void InputBookkeeping::run_on(BlockingPool& pool, std::shared_ptr<InputBookkeeping> self) {
  pool.submit([self = std::move(self)] { self->drain(); });
}

namespace {

void book_input(const std::vector<InputBookkeeping::Entry>& batch) {
  for (const auto& e : batch) {
    if (e.typed) {
      stats_note_input(e.session);
      record_push_answer(e.session);
    }
    note_input_for_audit(e.actor, e.role, e.session, e.bytes, e.at);
  }
}

}  // namespace

void InputBookkeeping::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !running_; });
  while (!queued_.empty()) {
    std::vector<Entry> batch;
    batch.swap(queued_);
    running_ = true;
    lock.unlock();
    book_input(batch);
    lock.lock();
    running_ = false;
  }
  due_ = false;
  idle_.notify_all();
}

SessionSocket::QuickInput SessionSocket::stdin_from_memory(const HubPtr& hub,
                                                           std::uint64_t viewer, bool reply,
                                                           std::string_view data) {
  // The cached pin, only while it is fresh: a stale one is asked afresh
  // off the event loop, as are the size steps that may ask the host.
  std::optional<bool> pinned;
  if (state_->device_pins) pinned = state_->device_pins->device_passes_pin_if_fresh(hub->id, device_id_);
  if (!pinned) return {QuickInput::kAskPool};
  if (!*pinned || !list_allows(permissions_.allowedSessions, hub->id)) return {QuickInput::kRefused};
  if (!may_type()) return {QuickInput::kDone};
  // The first key of a while, which the session's statistics count, goes
  // the pool's way: counted right after its write, it is counted even when
  // it ends the session (an `exit`).
  if (!reply && (stats_session_ != hub->id || Clock::now() - stats_noted_at_ >= kStatsInputInterval))
    return {QuickInput::kAskPool};
  if (!reply && !hub_note_input_settled(*hub, viewer)) return {QuickInput::kAskPool};
  // Attention hears of the input before the program can answer it, or the
  // answer could land in a redraw window and go uncounted.
  if (!reply && state_->attention) attention_note_user_input(*state_->attention, hub->id);
  const auto written = hub_try_write_input(*hub, data);
  if (!written) return {QuickInput::kWriteOnPool};
  return {QuickInput::kWritten, *written};
}

asio::awaitable<bool> SessionSocket::on_stdin(const ClientStdin& m) {
  if (!attachment_) co_return true;
  HubPtr hub = attachment_->hub;
  const std::uint64_t viewer = attachment_->viewer;
  const bool reply = m.reply;
  const bool typing = may_type();
  std::string data = m.data;

  // Answered from memory and written at once when it can be: a keystroke
  // then makes no trip to the blocking pool.
  const QuickInput quick = stdin_from_memory(hub, viewer, reply, data);
  if (quick.kind == QuickInput::kDone) co_return true;
  bool admitted = quick.kind != QuickInput::kRefused;
  bool counted = false;  // statistics and push answer done with the write
  if (quick.kind == QuickInput::kWriteOnPool) {
    // Another viewer is writing: all of it waits its turn on the pool.
    auto write_all_of_it = [hub, data] {
      (void)hub_write_input(*hub, data);  // a failed write is ignored
      return true;
    };
    co_await run_blocking(state_->blocking, write_all_of_it);
  } else if (quick.kind == QuickInput::kWritten) {
    if (quick.written < data.size()) {
      // The terminal is full: the rest waits for room on the pool, and the
      // next message waits for it.
      std::string rest = data.substr(quick.written);
      auto write_rest = [hub, rest] {
        (void)hub_write_input_rest(*hub, rest);  // a failed write is ignored
        return true;
      };
      co_await run_blocking(state_->blocking, write_rest);
    }
  } else if (quick.kind == QuickInput::kAskPool) {
    auto state = state_;
    auto device = device_id_;
    auto allowed = permissions_.allowedSessions;
    auto work = [state, device, allowed, hub, viewer, reply, typing, data] {
      if (!still_admitted(*state, hub->id, device, allowed)) return false;
      if (!typing) return true;
      if (!reply) hub_note_input(*hub, viewer);
      if (!reply && state->attention) attention_note_user_input(*state->attention, hub->id);
      (void)hub_write_input(*hub, data);  // a failed write is ignored
      if (!reply) {
        stats_note_input(hub->id);
        record_push_answer(hub->id);
      }
      return true;
    };
    admitted = co_await run_blocking(state_->blocking, work);
    if (admitted && typing && !reply) {
      counted = true;
      stats_session_ = hub->id;
      stats_noted_at_ = Clock::now();
    }
  }
  if (!admitted) {
    co_await send_error(kScope, kNotPermitted);
    co_await detach();
    co_return true;
  }
  if (!typing) co_return true;
  InputBookkeeping::Entry entry{audit_actor_, role_label_, hub->id, !reply && !counted,
                                data.size(), now_iso8601()};
  if (input_books_->add(std::move(entry))) InputBookkeeping::run_on(state_->blocking, input_books_);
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

}  // namespace quarlo::socket_detail
