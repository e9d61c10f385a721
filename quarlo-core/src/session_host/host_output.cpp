// The output side of a session host shared by every client: snapshots,
// output delivery within each client's bound, the client writer threads,
// and the flusher thread with its idle upkeep and socket check.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

#include "session_host/host.h"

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
  const std::uint64_t len = frame->size();
  if (client.queued_output.load() + len <= kMaxQueuedOutput) {
    client.queued_output.fetch_add(len);
    if (!client.channel.send(WriterMsg{WriterMsg::Kind::kFrame, frame, true})) {
      client.queued_output.fetch_sub(len);
      return;
    }
    set_client_cursor(client, position, epoch);
    return;
  }
  client.overflow = true;
  client.channel.send(WriterMsg{});
}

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
      // Resynchronising a client that fell behind arrives with the output
      // path's catch-up snapshots; until then it is cut off.
      send_error_direct(fd.get(), protocol::error_code::kSlowClient,
                        protocol::error_text::kCannotKeepUp);
      client->shutdown_socket();
      break;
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

void run_flusher(StatePtr state) {
  auto step_deadline = Clock::now() + kSocketCheckPeriod;
  auto lk = state->lock_inner();
  for (;;) {
    auto& in = state->in;
    const auto now = Clock::now();
    if (in.idle && now - in.last_output >= kIdleDelay) {
      in.emu->capture_step();
      in.emu->compact_history();
      in.idle = false;
      continue;
    }
    if (now >= step_deadline) {
      lk.unlock();
      check_socket_file(state);
      step_deadline = Clock::now() + kSocketCheckPeriod;
      lk = state->lock_inner();
      continue;
    }
    // Deferred resizes and coalesced flushes join this loop with the
    // output path's burst handling.
    auto wake = step_deadline;
    if (in.idle) wake = std::min(wake, in.last_output + kIdleDelay);
    state->flusher_cv.wait_until(lk, wake);
  }
}

}  // namespace quarlo::session_host
