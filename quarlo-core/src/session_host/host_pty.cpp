// The two threads on the pseudo-terminal's master side: program output into
// the emulator and out to the clients, and the input queue into the program.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "lib/encoding.h"
#include "session_host/host.h"

namespace quarlo::session_host {
namespace {

// Clipboard stores of the program go to the clients that asked for them.
// Under the state's lock, with the output they came in: a client that sees
// the output after them on the screen finds them queued already.
void send_clipboard_texts_locked(HostState& state, const std::vector<std::string>& texts) {
  std::vector<ClientPtr> takers;
  for (const auto& c : state.in.clients)
    if (c->clipboard) takers.push_back(c);
  if (takers.empty()) return;
  for (const auto& text : texts) {
    if (text.size() > protocol::kMaxClipboardBytes) continue;
    auto frame = share_frame(protocol::encode_record_frame(protocol::FrameType::kClipboard,
                                                           protocol::Clipboard{base64_encode(text)}));
    for (const auto& c : takers) queue_frame(*c, frame);
  }
}

}  // namespace

bool enqueue_pty_input(HostState& state, std::string_view bytes) {
  if (bytes.empty()) return true;
  {
    std::lock_guard lk(state.input_mu);
    if (state.input_total + bytes.size() > kMaxPtyInput) return false;
    // Nothing ahead of it: straight to the program, as far as it goes at
    // once; the rest waits in the queue, in order.
    if (state.input_fd >= 0 && !state.input_busy && state.input_chunks.empty()) {
      const ssize_t n = write_now(state.input_fd, bytes);
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      if (bytes.empty()) return true;
    }
    state.input_total += bytes.size();
    state.input_chunks.emplace_back(bytes);
  }
  state.input_cv.notify_one();
  return true;
}

void run_pty_writer(StatePtr state, UniqueFd writer) {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lk(state->input_mu);
      state->input_busy = false;
      state->input_cv.wait(lk, [&] { return !state->input_chunks.empty(); });
      chunk = std::move(state->input_chunks.front());
      state->input_chunks.pop_front();
      state->input_total -= chunk.size();
      state->input_busy = true;
    }
    // Waits while the program does not read; the queue's bound then
    // refuses further input.
    if (!write_all_waiting(writer.get(), chunk)) return;
  }
}

void take_program_output(HostState& state, std::string_view chunk, Clock::time_point now,
                         std::string& replies, std::vector<std::string>& clips) {
  auto& in = state.in;
  in.emu->feed(chunk);
  std::string joined;
  if (!in.held_tail.empty()) {
    joined = std::move(in.held_tail) + std::string(chunk);
    in.held_tail.clear();
    chunk = joined;
  }
  // A cut sequence waits for its end; one longer than any real control
  // sequence (an unended string) is not held.
  if (const std::size_t tail = in.emu->unfinished_tail(chunk); tail > 0 && tail <= kMaxHeldTail) {
    in.held_tail.assign(chunk.substr(chunk.size() - tail));
    chunk.remove_suffix(tail);
  }
  const std::uint64_t offset = in.stream_offset;
  in.stream_offset += chunk.size();
  in.last_output = now;
  if (!in.idle) {
    in.idle = true;
    state.flusher_cv.notify_all();
  }
  bool send = false;
  if (in.coalescing) {
    in.pending_bytes += chunk.size();
    in.flush_pending = true;
    state.flusher_cv.notify_all();
  } else {
    if (now - in.burst_start >= kBurstWindow) {
      in.burst_start = now;
      in.window_bytes = 0;
    }
    in.window_bytes += chunk.size();
    if (in.window_bytes <= kDirectSendBudget) {
      send = true;
    } else {
      // A burst: from this chunk on the flusher sends repaints instead.
      in.coalescing = true;
      in.flush_pending = true;
      in.pending_bytes = chunk.size();
      state.flusher_cv.notify_all();
    }
  }
  if (send && !chunk.empty()) {
    // One frame for every client, shared.
    SharedFrame frame;
    for (const auto& c : in.clients) {
      if (!c->receives_output()) continue;
      if (!frame) frame = share_frame(protocol::encode_output_frame(offset, chunk));
      deliver_output(*c, frame, in.emu->history_position(), in.emu->history_epoch());
    }
  }
  const auto& sink = in.emu->event_sink();
  replies += sink->take_reply_bytes();
  for (auto& t : sink->take_clipboard_texts()) clips.push_back(std::move(t));
}

void run_pty_reader(StatePtr state, UniqueFd reader) {
  // Not zero-filled: an idle host then never touches the pages that only
  // a burst of output would fill.
  auto buf = std::make_unique_for_overwrite<char[]>(kPtyReadSize);
  for (;;) {
    ssize_t n = ::read(reader.get(), buf.get(), kPtyReadSize);
    if (n < 0 && errno == EINTR) continue;
    // The master side is non-blocking (for the input's sake): wait here.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{reader.get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    // End of file or an error (EIO once the child's side has closed): the
    // child waiter, which waits for this, reports the end.
    if (n <= 0) {
      std::lock_guard lk(state->mu);
      state->in.output_ended = true;
      state->drained_cv.notify_all();
      return;
    }
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));

    // Give way to threads waiting for the lock: a busy program would
    // otherwise keep it nearly all the time.
    const auto yield_start = Clock::now();
    while (state->lock_wanted.load(std::memory_order_relaxed) != 0 &&
           Clock::now() - yield_start < kLockYieldLimit)
      std::this_thread::yield();

    std::string replies;
    std::vector<std::string> clips;
    {
      std::lock_guard lk(state->mu);
      take_program_output(*state, chunk, Clock::now(), replies, clips);
      if (!clips.empty()) send_clipboard_texts_locked(*state, clips);
      if (state->in.child_reaped) {
        state->in.bytes_after_exit += chunk.size();
        state->drained_cv.notify_all();
      }
    }
    // Answers to the program's terminal queries; dropped when its input is full.
    if (!replies.empty()) (void)enqueue_pty_input(*state, replies);
  }
}

}  // namespace quarlo::session_host
