#include "lib/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "lib/env.h"
#include "lib/fd.h"

namespace quarlo {
namespace {

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

[[noreturn]] void child_fail(int report_fd, int err) {
  int e = err;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::string& path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (is_executable_file(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Starts the child without a fork of this process: posix_spawn shares our
// memory until the exec, where a fork of a large daemon copies the page
// tables of all its threads' memory and leaves every page it then writes to
// be copied once more. It does what the forked child below does, in the
// same order, for a child without a controlling terminal or kept
// descriptors. Sources are above 2 (the caller moved them).
Result<pid_t> spawn_without_fork(const SpawnOptions& opts, const char* prog, char* const* argv,
                                 char* const* envp, const int (&src)[3], bool new_session,
                                 int& code) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    code = rc;
    return fail("posix_spawn: " + errno_text(rc));
  }
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    code = rc;
    return fail("posix_spawn: " + errno_text(rc));
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session)
    flags |= POSIX_SPAWN_SETSID;
  else if (opts.new_process_group)
    flags |= POSIX_SPAWN_SETPGROUP;
  int rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  for (int i = 0; i < 3 && rc == 0; ++i)
    if (src[i] >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions, src[i], i);
  // Descriptors inherited from whoever started us may lack close-on-exec;
  // none of them may reach the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && opts.cwd) rc = ::posix_spawn_file_actions_addchdir_np(&actions, opts.cwd->c_str());
  pid_t pid = -1;
  const bool prepared = rc == 0;
  if (prepared) rc = ::posix_spawn(&pid, prog, &actions, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    code = rc;
    if (!prepared) return fail("posix_spawn: " + errno_text(rc));
    return fail("cannot start " + opts.argv[0] + ": " + errno_text(rc));
  }
  return pid;
}

// Both forms of spawn_process; `code` receives the error number of a
// failure.
Result<pid_t> spawn_impl(const SpawnOptions& opts, int& code) {
  code = EINVAL;
  if (opts.argv.empty()) return fail("spawn: empty command");
  auto env = opts.env ? *opts.env : env_snapshot();
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  if (auto it = env.find("PATH"); it != env.end()) path_var = it->second;
  auto program = find_program(opts.argv[0], path_var);
  code = ENOENT;
  if (!program) return fail("program not found: " + opts.argv[0]);

  // Everything the child needs is laid out before fork.
  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_strings = env_block(env);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  const char* prog = program->c_str();

  int in = opts.stdin_fd, out = opts.stdout_fd, err = opts.stderr_fd;
  bool new_session = opts.new_session || opts.controlling_tty >= 0;
  if (opts.controlling_tty >= 0) in = out = err = opts.controlling_tty;
  UniqueFd devnull;
  if (in == kDevNull || out == kDevNull || err == kDevNull) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    code = errno;
    if (!devnull) return fail("open /dev/null: " + errno_text(errno));
    if (in == kDevNull) in = devnull.get();
    if (out == kDevNull) out = devnull.get();
    if (err == kDevNull) err = devnull.get();
  }
  if (opts.controlling_tty < 0 && opts.keep_fds.empty()) {
    // The child's 0-2 are set in order, so a source numbered 0-2 is moved
    // above 2 first, as the forked child does.
    int src[3] = {in, out, err};
    UniqueFd moved[3];
    for (int i = 0; i < 3; ++i) {
      if (src[i] < 0 || src[i] > 2) continue;
      moved[i].reset(::fcntl(src[i], F_DUPFD_CLOEXEC, 3));
      code = errno;
      if (!moved[i]) return fail("spawn: " + errno_text(errno));
      src[i] = moved[i].get();
    }
    return spawn_without_fork(opts, prog, argv.data(), envp.data(), src, new_session, code);
  }

  auto report = make_pipe();
  code = errno;
  if (!report) return fail(report.error());
  const int wfd = report->write.get();

  pid_t pid = ::fork();
  if (pid < 0) {
    code = errno;
    return fail("fork: " + errno_text(errno));
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);

    if (new_session && ::setsid() < 0) child_fail(wfd, errno);
    if (!new_session && opts.new_process_group && ::setpgid(0, 0) < 0) child_fail(wfd, errno);

    // Move the sources above 2 first, so a source numbered 0-2 is not
    // overwritten before it is used.
    int src[3] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
      if (src[i] < 0) continue;
      int moved = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) child_fail(wfd, errno);
      src[i] = moved;
    }
    for (int i = 0; i < 3; ++i) {
      if (src[i] >= 0 && ::dup2(src[i], i) < 0) child_fail(wfd, errno);
    }
    if (opts.controlling_tty >= 0 && ::ioctl(0, TIOCSCTTY, 0) < 0) child_fail(wfd, errno);
    // Descriptors inherited from whoever started us may lack close-on-exec;
    // none of them may reach the child.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int fd : opts.keep_fds) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) child_fail(wfd, errno);
    }
    if (cwd && ::chdir(cwd) < 0) child_fail(wfd, errno);
    ::execve(prog, argv.data(), envp.data());
    child_fail(wfd, errno);
  }

  report->write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    wait_exit_status(pid);
    code = child_errno;
    return fail("cannot start " + opts.argv[0] + ": " + errno_text(child_errno));
  }
  return pid;
}

}  // namespace

Result<pid_t> spawn_process(const SpawnOptions& opts) {
  int code = 0;
  return spawn_impl(opts, code);
}

Result<pid_t, int> spawn_process_errno(const SpawnOptions& opts) {
  int code = 0;
  auto pid = spawn_impl(opts, code);
  if (!pid) return fail(code);
  return *pid;
}

int wait_exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

enum class Streams { kOut, kMerged, kApart };

Result<CaptureResult> capture(SpawnOptions opts, std::chrono::milliseconds deadline,
                              Streams streams, std::size_t max_output) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  std::optional<PipePair> err_pipe;
  if (streams == Streams::kApart) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    err_pipe = std::move(*p);
  }
  opts.stdout_fd = out_pipe->write.get();
  if (streams == Streams::kMerged) opts.stderr_fd = out_pipe->write.get();
  if (err_pipe) opts.stderr_fd = err_pipe->write.get();
  if (opts.stdin_fd == -1) opts.stdin_fd = kDevNull;
  // Its own group, so a timeout also ends whatever it started.
  if (!opts.new_session && opts.controlling_tty < 0) opts.new_process_group = true;
  auto pid = spawn_process(opts);
  if (!pid) return fail(pid.error());
  out_pipe->write.reset();
  if (err_pipe) err_pipe->write.reset();

  CaptureResult res;
  pollfd fds[2] = {{out_pipe->read.get(), POLLIN, 0},
                   {err_pipe ? err_pipe->read.get() : -1, POLLIN, 0}};
  std::string* into[2] = {&res.out, &res.err};
  int open_count = err_pipe ? 2 : 1;
  auto end = std::chrono::steady_clock::now() + deadline;
  char buf[16384];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::string& text = *into[i];
      std::size_t room = max_output > text.size() ? max_output - text.size() : 0;
      text.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  if (res.timed_out) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
  }
  res.exit_status = wait_exit_status(*pid);
  return res;
}

}  // namespace

Result<CaptureResult> run_capture(SpawnOptions opts, std::chrono::milliseconds deadline,
                                  bool merge_stderr, std::size_t max_output) {
  return capture(std::move(opts), deadline, merge_stderr ? Streams::kMerged : Streams::kOut,
                 max_output);
}

Result<CaptureResult> run_capture_apart(SpawnOptions opts, std::chrono::milliseconds deadline,
                                        std::size_t max_output) {
  return capture(std::move(opts), deadline, Streams::kApart, max_output);
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace quarlo
