#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/spawn.h"

namespace quarlo::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/qt-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Children may have made folders without write permission; open them up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(env_get(name_)) {
  if (value)
    env_set(name_, *value);
  else
    env_unset(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    env_set(name_, *old_);
  else
    env_unset(name_);
}

TempHome::TempHome() : dir_(), env_("HOME", dir_.path()) {}

mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot examine " << path;
    return 0;
  }
  return st.st_mode & 07777;
}

std::string file_text(const std::string& path) {
  auto r = read_file(path);
  return r && *r ? **r : std::string("(missing)");
}

void put_folder_in_place_of(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!std::filesystem::create_directory(path, ec)) ADD_FAILURE() << path << ": " << ec.message();
}

void put_file(const std::string& path, std::string_view data, mode_t mode) {
  auto dir = make_dirs(parent_path(path), 0700);
  if (!dir) ADD_FAILURE() << dir.error();
  auto w = write_file_atomic(path, data, mode);
  if (!w) ADD_FAILURE() << w.error();
}

UniqueFd bind_unix_socket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << path << ": " << errno_text(errno);
  return fd;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& input, std::chrono::milliseconds timeout) {
  auto vars = env_snapshot();
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) throw std::runtime_error("pipe failed");
  SpawnOptions opts;
  opts.argv = argv;
  opts.env = vars;
  opts.stdin_fd = in->read.get();
  opts.stdout_fd = out->write.get();
  opts.stderr_fd = err->write.get();
  opts.new_process_group = true;
  auto pid = spawn_process(opts);
  if (!pid) throw std::runtime_error(pid.error());
  in->read.reset();
  out->write.reset();
  err->write.reset();

  std::thread feeder([fd = in->write.release(), input] {
    (void)write_all(fd, input.data(), input.size());
    ::close(fd);
  });
  ProcessResult res;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(-*pid, SIGKILL);
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  res.status = wait_exit_status(*pid);
  feeder.join();
  return res;
}

// Only this file knows the build's paths, so every other test file compiles
// the same in any checkout (and is found in the compiler cache).
std::string quarlo_bin() { return QUARLO_BIN; }
std::string source_dir() { return QUARLO_SOURCE_DIR; }
std::string fake_cloud_bin() { return QUARLO_FAKE_CLOUD_BIN; }
std::string tui_probe_bin() { return QUARLO_TUI_PROBE_BIN; }

ProcessResult run_quarlo(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env,
                         const std::string& input, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{quarlo_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env, input, timeout);
}

std::string place_quarlo_copy(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::string path = folder + "/quarlo";
  // A hard link is a copy of its own path without copying a large file.
  if (::link(quarlo_bin().c_str(), path.c_str()) != 0)
    std::filesystem::copy_file(quarlo_bin(), path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

AnnouncedChild spawn_announcing(std::vector<std::string> argv) {
  AnnouncedChild out;
  auto pipe = make_pipe();
  if (!pipe) {
    out.why = pipe.error();
    return out;
  }
  const std::string fd = std::to_string(pipe->write.get());
  for (auto& word : argv)
    if (auto at = word.find("{fd}"); at != std::string::npos) word.replace(at, 4, fd);
  SpawnOptions o;
  o.argv = argv;
  o.keep_fds = {pipe->write.get()};
  o.stdin_fd = kDevNull;
  o.stdout_fd = kDevNull;
  o.stderr_fd = kDevNull;
  o.new_process_group = true;
  auto pid = spawn_process(o);
  if (!pid) {
    out.why = argv[0] + " did not start: " + pid.error();
    return out;
  }
  out.pid = *pid;
  pipe->write.reset();
  for (;;) {
    pollfd p{pipe->read.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char c;
    if (::read(pipe->read.get(), &c, 1) != 1 || c == '\n') break;
    out.line.push_back(c);
  }
  if (out.line.empty()) out.why = argv[0] + " announced nothing";
  return out;
}

pid_t first_child(pid_t pid) {
  // Each thread lists only the children it forked itself: look at them all.
  // A session's program leads a session of its own; short-lived helpers
  // (a login-shell probe) do not, so a session leader wins.
  std::error_code ec;
  pid_t first = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    pid_t child = 0;
    while (f >> child) {
      if (child > 0 && ::getsid(child) == child) return child;
      if (first == 0) first = child;
    }
  }
  return first;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return ' ';
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

std::vector<std::optional<std::string>> race_processes(int n,
                                                       const std::function<std::string()>& body) {
  auto start = make_pipe();
  if (!start) throw std::runtime_error("pipe failed");
  std::vector<pid_t> pids;
  std::vector<UniqueFd> results;
  for (int i = 0; i < n; ++i) {
    auto out = make_pipe();
    if (!out) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      start->write.reset();
      char c;
      while (::read(start->read.get(), &c, 1) < 0 && errno == EINTR) {
      }
      std::string r = body();
      bool ok = write_all(out->write.get(), r.data(), r.size());
      ::_exit(ok ? 0 : 3);
    }
    pids.push_back(pid);
    out->write.reset();
    results.push_back(std::move(out->read));
  }
  start->write.reset();  // end of file at every child: go
  std::vector<std::optional<std::string>> outs;
  for (int i = 0; i < n; ++i) {
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t k = ::read(results[i].get(), buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      text.append(buf, static_cast<std::size_t>(k));
    }
    int status = wait_exit_status(pids[i]);
    outs.push_back(status == 0 ? std::optional<std::string>(text) : std::nullopt);
  }
  return outs;
}

bool wait_until_impl(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(20)) step *= 2;
  }
  return true;
}

std::vector<std::string> damaged_copies(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string prefix = target.filename().string() + ".damaged-";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(file_text((target.parent_path() / n).string()));
  return out;
}

}  // namespace quarlo::test
