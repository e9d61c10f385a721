// The output side of a session host shared by every client: snapshots,
// output delivery within each client's bound, the client writer threads,
// and the flusher thread with its idle upkeep and socket check.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

#include "session_host/host_log.h"
#include "session_host/host.h"
#include "session_host/size_control.h"

namespace quarlo::session_host {
namespace {

void set_send_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::atomic<std::uint64_t>& counter_for(HostClient& c, const WriterMsg& m) {
  return m.output ? c.queued_output : c.queued_control;
}

// Queues an output-class frame within the client's bound, or marks the
// client overflowed so its writer resynchronises it. True when queued.
bool queue_output(HostClient& client, const SharedFrame& frame) {
  if (client.channel.write_now_if_idle(client.kept_fd.get(), frame, client.queued_control) !=
      WriterChannel::Direct::kNotWritten)
    return true;
  const std::uint64_t len = frame->size();
  if (client.queued_output.load() + len <= kMaxQueuedOutput) {
    client.queued_output.fetch_add(len);
    if (client.channel.send(WriterMsg{WriterMsg::Kind::kFrame, frame, true})) return true;
    client.queued_output.fetch_sub(len);
    return false;
  }
  client.overflow = true;
  client.channel.send(WriterMsg{});
  return false;
}

}  // namespace

SharedFrame encode_snapshot_frame(const HostState& state, std::string_view repaint) {
  const auto& emu = *state.in.emu;
  protocol::SnapshotHeader h;
  auto size = emu.size();
  auto cur = emu.cursor();
  h.cols = size.cols;
  h.rows = size.rows;
  h.cursor = protocol::Cursor{cur.col, cur.row};
  h.modes = emu.modes_json();
  h.seq = state.in.stream_offset;
  return share_frame(protocol::encode_snapshot_frame(h, repaint));
}

void deliver_output(HostClient& client, const SharedFrame& frame, std::uint64_t position,
                    std::uint64_t epoch) {
  if (client.overflow || client.closing) return;
  if (queue_output(client, frame)) set_client_cursor(client, position, epoch);
}

CatchUpSpan catch_up_span(const emu::Emulator& emu, std::uint64_t position, std::uint64_t epoch) {
  if (epoch != emu.history_epoch()) return {emu.history_available(), true};
  const std::uint64_t now_at = emu.history_position();
  const std::uint64_t missed = position < now_at ? now_at - position : 0;
  return {std::min(emu.history_available(), missed), false};
}

void send_catch_up(HostState& state, bool skip_if_nothing) {
  auto& in = state.in;
  const auto& emu = *in.emu;
  const std::uint64_t position = emu.history_position();
  const std::uint64_t epoch = emu.history_epoch();
  // Rendered once per distinct span within this call.
  std::vector<std::pair<CatchUpSpan, SharedFrame>> rendered;
  for (const auto& c : in.clients) {
    if (!c->receives_output() || c->overflow || c->closing) continue;
    std::uint64_t p, e;
    {
      std::lock_guard lk(c->cursor_mu);
      p = c->position;
      e = c->epoch;
    }
    const CatchUpSpan span = catch_up_span(emu, p, e);
    if (skip_if_nothing && !span.clear && span.lines == 0) continue;
    SharedFrame frame;
    for (const auto& [s, f] : rendered)
      if (s == span) frame = f;
    if (!frame) {
      frame = encode_snapshot_frame(state, emu.render_snapshot(span.lines, span.clear));
      rendered.emplace_back(span, frame);
    }
    deliver_output(*c, frame, position, epoch);
  }
}

std::size_t note_resync(HostClient& client, Clock::time_point now) {
  std::lock_guard lk(client.resync_mu);
  auto& times = client.resync_times;
  times.push_back(now);
  while (!times.empty() && now - times.front() > kResyncWindow) times.pop_front();
  return times.size();
}

namespace {

// A client that fell behind: what it had queued is dropped and one snapshot
// brings it up to date; the third time within a minute it is dropped. False
// when the writer must end.
bool resync_client(HostState& state, HostClient& client, int fd) {
  std::vector<SharedFrame> kept;
  while (auto m = client.channel.try_recv()) {
    if (m->kind != WriterMsg::Kind::kFrame) continue;
    counter_for(client, *m).fetch_sub(m->frame->size());
    if (!m->output) kept.push_back(std::move(m->frame));
  }
  for (const auto& f : kept) {
    if (!send_all(fd, *f)) {
      client.shutdown_socket();
      return false;
    }
  }
  const std::size_t count = note_resync(client, Clock::now());
  if (count >= kResyncLimit) {
    log_host_event("slow_client", state.session_key,
                   {{"resyncs", static_cast<std::uint64_t>(count)}});
    send_error_direct(fd, protocol::error_code::kSlowClient, protocol::error_text::kCannotKeepUp);
    client.shutdown_socket();
    return false;
  }
  log_host_event("resync", state.session_key, {{"count", static_cast<std::uint64_t>(count)}});
  SharedFrame snap;
  {
    auto lk = state.lock_inner();
    const auto& emu = *state.in.emu;
    client.overflow = false;
    std::uint64_t p, e;
    {
      std::lock_guard clk(client.cursor_mu);
      p = client.position;
      e = client.epoch;
    }
    const CatchUpSpan span = catch_up_span(emu, p, e);
    snap = encode_snapshot_frame(state, emu.render_snapshot(span.lines, span.clear));
    set_client_cursor(client, emu.history_position(), emu.history_epoch());
  }
  // Straight to the socket: frames queued from now on follow it.
  if (!send_all(fd, *snap)) {
    client.shutdown_socket();
    return false;
  }
  return true;
}

}  // namespace

void run_client_writer(StatePtr state, ClientPtr client, UniqueFd fd) {
  set_send_timeout(fd.get(), kWriterTimeout);
  auto write_or_end = [&](const std::string& bytes) {
    if (send_all(fd.get(), bytes)) return true;
    client->shutdown_socket();
    return false;
  };
  for (;;) {
    if (client->closing) {
      // Deliver what is still queued, briefly, then go.
      set_send_timeout(fd.get(), kClosingWriterTimeout);
      while (auto m = client->channel.try_recv()) {
        if (m->kind != WriterMsg::Kind::kFrame) continue;
        counter_for(*client, *m).fetch_sub(m->frame->size());
        if (m->output) continue;
        if (!write_or_end(*m->frame)) break;
      }
      break;
    }
    if (client->overflow) {
      if (!resync_client(*state, *client, fd.get())) break;
      continue;
    }
    auto m = client->channel.recv();
    if (!m) break;
    if (m->kind != WriterMsg::Kind::kFrame) continue;
    counter_for(*client, *m).fetch_sub(m->frame->size());
    if (m->output && client->overflow) continue;
    if (!write_or_end(*m->frame)) break;
  }
  client->channel.close();
}

void check_socket_file(const StatePtr& state) {
  struct stat st {};
  const std::string& path = state->socket_path;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_ino) == state->socket_inode.load())
    return;
  if (state->kill_flag) return;
  // The child waiter removes the socket under this lock once it has set
  // `ending`; re-creating it after that would leave a socket nobody removes.
  std::lock_guard slk(state->socket_mu);
  if (state->ending) return;
  {
    auto lk = state->lock_inner();
    if (state->in.child.ended) return;
  }
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;  // another host's
  auto listener = bind_host_socket(path);
  if (!listener) return;
  state->socket_inode = socket_file_inode(path);
  auto l = std::make_shared<UniqueFd>(std::move(*listener));
  try {
    std::thread([state, l] { host_accept_loop(state, std::move(*l)); }).detach();
  } catch (const std::system_error&) {
  }
}

void flush_coalesced(HostState& state, Clock::time_point now) {
  auto& in = state.in;
  if (in.flush_pending) {
    in.flush_pending = false;
    if (in.pending_bytes > kScreenSnapshotThreshold) {
      // Still bursting: everyone gets the screen as it stands; positions
      // stay, so the catch-up at the end brings the missed history.
      SharedFrame frame;
      for (const auto& c : in.clients) {
        if (!c->receives_output() || c->overflow || c->closing) continue;
        if (!frame) frame = encode_snapshot_frame(state, in.emu->render_snapshot(0, false));
        (void)queue_output(*c, frame);
      }
    } else {
      send_catch_up(state, false);
      in.coalescing = false;
      in.burst_start = now;
      in.window_bytes = 0;
    }
    in.pending_bytes = 0;
    if (in.resize_due && now >= *in.resize_due) apply_pending_sizes(state);
  } else if (in.coalescing) {
    // A quiet delay ends the burst.
    send_catch_up(state, true);
    in.coalescing = false;
    in.burst_start = now;
    in.window_bytes = 0;
  }
}

void run_flusher(StatePtr state) {
  auto step_deadline = Clock::now() + kSocketCheckPeriod;
  // Set while a burst goes on: the next flush comes without waiting for work.
  bool keep_flushing = false;
  for (;;) {
    if (keep_flushing && Clock::now() >= step_deadline) {
      check_socket_file(state);
      step_deadline = Clock::now() + kSocketCheckPeriod;
    }
    auto lk = state->lock_inner();
    auto& in = state->in;
    if (!keep_flushing) {
      while (!in.flush_pending) {
        const auto now = Clock::now();
        if (in.idle && now - in.last_output >= kIdleDelay) {
          in.emu->capture_step();
          in.emu->compact_history();
          in.idle = false;
        } else if (now >= step_deadline) {
          lk.unlock();
          check_socket_file(state);
          step_deadline = Clock::now() + kSocketCheckPeriod;
          lk = state->lock_inner();
        } else if (in.resize_due && now >= *in.resize_due) {
          apply_pending_sizes(*state);
        } else {
          auto wake = step_deadline;
          if (in.idle) wake = std::min(wake, in.last_output + kIdleDelay);
          if (in.resize_due) wake = std::min(wake, *in.resize_due);
          state->flusher_cv.wait_until(lk, wake);
        }
      }
    }
    // Let output gather: at most one repaint per delay.
    lk.unlock();
    std::this_thread::sleep_for(kFlushDelay);
    lk = state->lock_inner();

    flush_coalesced(*state, Clock::now());
    keep_flushing = in.coalescing;
  }
}

}  // namespace quarlo::session_host
