#include "app/child_run.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "lib/utf8.h"
#include "lib/utf8_prefix.h"
#include "app/self_program.h"

namespace quarlo::cli {

// What a run's threads and its owner share; everything below `mu` is
// guarded by it.
struct ChildRunState {
  std::mutex mu;
  std::condition_variable changed;  // a message, a finished reader, the owner leaving
  std::deque<ChildEvent> queue;
  bool owner_gone = false;
  int finished_readers = 0;
  bool exit_recorded = false;
  pid_t pid = -1;
  std::function<int(pid_t, int)> send_signal;
  std::atomic<bool> stop_requested{false};
  UniqueFd wake;  // readable once the owner has gone

  void send(ChildEvent event) {
    {
      std::lock_guard lock(mu);
      if (owner_gone) return;
      queue.push_back(std::move(event));
    }
    changed.notify_all();
  }
};

std::string take_complete_utf8(std::string& pending, bool at_end) {
  std::string taken;
  const Utf8Split split = utf8_valid_prefix(pending);
  if (split.valid == pending.size()) {
    taken.swap(pending);
    return taken;
  }
  // Only a character cut short at the very end waits for the next block.
  if (!at_end && split.error_len == 0) {
    taken = pending.substr(0, split.valid);
    pending.erase(0, split.valid);
    return taken;
  }
  taken = utf8_lossy(pending);
  pending.clear();
  return taken;
}

void forward_child_output(const ChildEventSender& sender, std::string text) {
  if (sender && !text.empty()) sender->send(ChildOutput{std::move(text)});
}

void child_output_reader(int pipe_fd, int wake_fd, const ChildEventSender& sender) {
  std::string pending;
  char block[kChildReadBlock];
  pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t n = ::read(pipe_fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(block, static_cast<std::size_t>(n));
    forward_child_output(sender, take_complete_utf8(pending, false));
  }
  forward_child_output(sender, take_complete_utf8(pending, true));
  {
    std::lock_guard lock(sender->mu);
    ++sender->finished_readers;
  }
  sender->changed.notify_all();
}

namespace {

constexpr int kReaders = 2;

void wait_for_child(const std::shared_ptr<ChildRunState>& state) {
  // Look at the exit without reaping it: until the exit is recorded below,
  // the process id still names our child, so a stop may signal it.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  const bool ok = r == 0 && info.si_code == CLD_EXITED && info.si_status == 0;
  {
    std::lock_guard lock(state->mu);
    state->exit_recorded = true;
  }
  if (r == 0) (void)wait_exit_status(state->pid);

  std::unique_lock lock(state->mu);
  state->changed.wait_for(lock, kFinishGrace, [&] {
    return state->finished_readers == kReaders || state->owner_gone;
  });
  if (state->owner_gone) return;
  ChildFinished finished{ok, std::nullopt};
  if (state->stop_requested.load()) finished.note = std::string(kStoppedNote);
  state->queue.push_back(std::move(finished));
  lock.unlock();
  state->changed.notify_all();
}

}  // namespace

Result<std::unique_ptr<ChildRun>> start_child_run(const std::vector<std::string>& args,
                                                  ChildRunOptions options) {
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return fail(errno_text(errno));

  SpawnOptions so;
  so.argv.push_back(options.program ? *options.program : self_program());
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  auto env = env_snapshot();
  env["NO_COLOR"] = "1";
  so.env = std::move(env);
  so.stdin_fd = kDevNull;
  so.stdout_fd = out->write.get();
  so.stderr_fd = err->write.get();
  auto pid = spawn_process_errno(so);
  if (!pid) return fail(errno_text(pid.error()));
  out->write.reset();
  err->write.reset();

  auto state = std::make_shared<ChildRunState>();
  state->pid = *pid;
  state->send_signal = options.send_signal ? std::move(options.send_signal)
                                           : [](pid_t p, int sig) { return ::kill(p, sig); };
  state->wake = std::move(wake);

  std::unique_ptr<ChildRun> run(new ChildRun());
  run->state_ = state;
  run->pid_ = *pid;
  const int wake_fd = state->wake.get();
  run->out_reader_ = std::thread([state, wake_fd, fd = std::move(out->read)] {
    child_output_reader(fd.get(), wake_fd, state);
  });
  run->err_reader_ = std::thread([state, wake_fd, fd = std::move(err->read)] {
    child_output_reader(fd.get(), wake_fd, state);
  });
  run->waiter_ = std::thread([state] { wait_for_child(state); });
  return run;
}

void stop_child_run(ChildRun& run) {
  ChildRunState& state = *run.state_;
  state.stop_requested.store(true);
  std::lock_guard lock(state.mu);
  if (!state.exit_recorded) (void)state.send_signal(state.pid, SIGKILL);
}

std::optional<ChildEvent> ChildRun::try_receive() { return receive_for(std::chrono::milliseconds(0)); }

std::optional<ChildEvent> ChildRun::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  if (!state_->changed.wait_for(lock, limit, [&] { return !state_->queue.empty(); }))
    return std::nullopt;
  ChildEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

ChildRun::~ChildRun() {
  if (state_) {
    {
      std::lock_guard lock(state_->mu);
      state_->owner_gone = true;
      state_->queue.clear();
      // Nobody wants its output any more, and the waiter must see an exit.
      // Always the real signal: a test's recorder would leave it running.
      if (!state_->exit_recorded) (void)::kill(state_->pid, SIGKILL);
    }
    std::uint64_t one = 1;
    (void)write_all(state_->wake.get(), &one, sizeof one);
    state_->changed.notify_all();
  }
  for (std::thread* t : {&out_reader_, &err_reader_, &waiter_})
    if (t->joinable()) t->join();
}

}  // namespace quarlo::cli
