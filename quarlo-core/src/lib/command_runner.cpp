#include "lib/command_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quarlo {

// Chunks from the reader to the caller. Unbounded in count, bounded in
// practice by the caller's polling: it drains at every step.
class RunnerChannel {
 public:
  // False when the receiver has gone.
  bool send(std::string chunk) {
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) return false;
      chunks_.push_back(std::move(chunk));
    }
    cv_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  void receiver_gone() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    chunks_.clear();
  }

  enum class Got { kChunk, kNothing, kClosed };
  // Waits up to `wait` for a chunk.
  Got receive(std::chrono::steady_clock::duration wait, std::string& out) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return !chunks_.empty() || closed_; });
    if (!chunks_.empty()) {
      out = std::move(chunks_.front());
      chunks_.pop_front();
      return Got::kChunk;
    }
    return closed_ ? Got::kClosed : Got::kNothing;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

void read_output_chunks(UniqueFd pipe, std::shared_ptr<RunnerChannel> channel) {
  char buf[kRunnerReadSize];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!channel->send(std::string(buf, static_cast<std::size_t>(n)))) break;
  }
  pipe.reset();
  channel->close();
}

namespace {

struct Collected {
  std::string bytes;
  bool cut = false;
  std::size_t limit;
  void add(std::string chunk) {
    // Kept whole while less than the limit came before it.
    if (bytes.size() < limit)
      bytes += chunk;
    else
      cut = true;
  }
};

}  // namespace

RunOutcome run_command_with_deadline(SpawnOptions command, std::chrono::seconds deadline,
                                     std::size_t output_limit) {
  RunOutcome outcome;
  auto pipe = make_pipe();
  if (!pipe) {
    outcome.error = pipe.error();
    return outcome;
  }
  command.stdin_fd = kDevNull;
  command.stdout_fd = pipe->write.get();
  command.stderr_fd = kDevNull;
  // Its own group (its id is the child's), so the deadline ends everything
  // it started.
  command.new_process_group = true;
  command.new_session = false;
  command.controlling_tty = -1;
  auto pid = spawn_process(command);
  if (!pid) {
    outcome.error = pid.error();
    return outcome;
  }
  pipe->write.reset();

  auto channel = std::make_shared<RunnerChannel>();
  std::thread(read_output_chunks, std::move(pipe->read), channel).detach();

  const auto end = std::chrono::steady_clock::now() + deadline;
  Collected out{{}, false, output_limit};
  bool reader_done = false;
  bool timed_out = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      timed_out = true;
      break;
    }
    if (r == *pid) {
      // What the pipe still holds, for a little while: a grandchild may keep
      // it open long after the program itself has gone.
      const auto drain_end = std::chrono::steady_clock::now() + kRunnerDrain;
      while (!reader_done) {
        const auto left = drain_end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        std::string chunk;
        auto got = channel->receive(left, chunk);
        if (got != RunnerChannel::Got::kChunk) break;
        out.add(std::move(chunk));
      }
      outcome.kind = RunOutcome::Kind::kFinished;
      outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      outcome.output = std::move(out.bytes);
      outcome.cut = out.cut;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      timed_out = true;
      break;
    }
    if (reader_done) {
      std::this_thread::sleep_for(kRunnerPoll);
      continue;
    }
    std::string chunk;
    switch (channel->receive(kRunnerPoll, chunk)) {
      case RunnerChannel::Got::kChunk:
        out.add(std::move(chunk));
        break;
      case RunnerChannel::Got::kClosed:
        reader_done = true;
        break;
      case RunnerChannel::Got::kNothing:
        break;
    }
  }
  if (timed_out) {
    ::kill(-*pid, SIGTERM);
    std::this_thread::sleep_for(kRunnerTermGrace);
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    (void)wait_exit_status(*pid);
    outcome.kind = RunOutcome::Kind::kTimedOut;
  }
  channel->receiver_gone();
  return outcome;
}

}  // namespace quarlo
