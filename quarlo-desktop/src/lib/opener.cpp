#include "quarlo-desktop/src/lib/opener.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/spawn.h"
#include "lib/thread.h"
#include "lib/utf8.h"

namespace quarlo::desktop {

struct OpenerLaunch::State {
  pid_t pid = -1;
  std::string program;
  std::chrono::steady_clock::time_point started;
  std::mutex mu;
  std::condition_variable ended_cv;
  std::optional<int> exit_status;  // exit code, or 128 + signal
  std::string err;                 // the first bytes of its standard error
};

namespace {

constexpr std::size_t kKeptErrorBytes = 4096;
constexpr std::size_t kWaiterStack = 256 * 1024;

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Runs on the waiter thread: reads standard error while the child runs,
// reaps it the moment it ends, then drains the pipe until every holder of
// its write end has closed it.
void keep_error_text(OpenerLaunch::State& s, const char* data, std::size_t n) {
  std::lock_guard lock(s.mu);
  if (s.err.size() < kKeptErrorBytes) s.err.append(data, std::min(n, kKeptErrorBytes - s.err.size()));
}

// Reads what the pipe holds now without waiting; false at its end or on an
// error.
bool read_available(OpenerLaunch::State& s, int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    keep_error_text(s, buf, static_cast<std::size_t>(got));
  }
}

// Runs on the waiter thread: reads standard error while the child runs,
// reaps it the moment it ends (after taking what it wrote), then drains the
// pipe until every holder of its write end has closed it.
void watch(const std::shared_ptr<OpenerLaunch::State>& s, UniqueFd err) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0)));
  bool reaped = false;
  auto reap = [&](bool block) {
    int raw = 0;
    pid_t r;
    do r = ::waitpid(s->pid, &raw, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return;
    if (err && !read_available(*s, err.get())) err.reset();
    std::lock_guard lock(s->mu);
    s->exit_status = r == s->pid ? decode_status(raw) : -1;
    reaped = true;
    s->ended_cv.notify_all();
  };
  while (err || !reaped) {
    pollfd p[2] = {{err.get(), POLLIN, 0}, {reaped ? -1 : pidfd.get(), POLLIN, 0}};
    // Without a pidfd (old kernels) the child is looked at every 50 ms.
    const int timeout = (!reaped && !pidfd) ? 50 : -1;
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) {
      pidfd.reset();
      if (reaped) break;
    }
    if (err && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_available(*s, err.get()))
      err.reset();
    if (!reaped) reap(false);
  }
}

}  // namespace

pid_t OpenerLaunch::pid() const { return state_->pid; }

Status OpenerLaunch::verdict() const {
  std::unique_lock lock(state_->mu);
  state_->ended_cv.wait_until(lock, state_->started + kOpenerVerdictWindow,
                              [&] { return state_->exit_status.has_value(); });
  if (!state_->exit_status || *state_->exit_status == 0) return {};
  std::string why(trim_space(state_->err));
  if (why.empty()) why = state_->program + " exited with status " + std::to_string(*state_->exit_status);
  return fail(why);
}

Result<OpenerLaunch> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(std::string("no program"));
  std::string program = file_name(argv[0]);
  auto pipe = make_pipe();
  if (!pipe) return fail(pipe.error());
  SpawnOptions o;
  o.argv = argv;
  o.stdin_fd = kDevNull;
  o.stdout_fd = kDevNull;
  o.stderr_fd = pipe->write.get();
  o.new_session = true;
  auto pid = spawn_process(o);
  if (!pid) return fail(pid.error());
  pipe->write.reset();
  auto state = std::make_shared<OpenerLaunch::State>();
  state->pid = *pid;
  state->program = program;
  state->started = std::chrono::steady_clock::now();
  auto thread = start_thread("opener-wait", kWaiterStack,
                             [state, err = std::make_shared<UniqueFd>(std::move(pipe->read))] {
                               watch(state, std::move(*err));
                             });
  if (!thread) {
    // Nobody would reap it: end it now rather than leave a zombie.
    ::kill(*pid, SIGKILL);
    (void)wait_exit_status(*pid);
    return fail("no thread to watch it: " + errno_text(thread.error()));
  }
  ::pthread_detach(*thread);
  return OpenerLaunch(std::move(state));
}

Result<OpenerLaunch> start_opener(const std::string& target, const std::string& program) {
  auto launch = start_detached({program, target});
  if (!launch) return fail("could not start " + program + ": " + launch.error());
  return launch;
}

Status open_with_default_handler(const std::string& target) {
  auto launch = start_opener(target);
  if (!launch) return fail(launch.error());
  return launch->verdict();
}

void open_without_waiting(const std::string& target) {
  auto launch = start_opener(target);
  if (!launch) log_err("opener: " + launch.error());
  // The waiter reaps it; a late failure is only the opener's own business.
}

}  // namespace quarlo::desktop
