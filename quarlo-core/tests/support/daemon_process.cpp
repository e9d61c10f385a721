#include "support/daemon_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>

#include "lib/env.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/spawn.h"
#include "support/test_support.h"

namespace quarlo::test {

namespace {

// The lowest port the kernel hands out by itself (for port 0 and for the
// source port of every outgoing connection).
int first_ephemeral_port() {
  int low = 32768;
  auto text = read_file("/proc/sys/net/ipv4/ip_local_port_range");
  if (text && *text) {
    try {
      low = std::stoi(**text);
    } catch (const std::exception&) {
    }
  }
  return low;
}

bool bindable(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Chosen at random below the kernel's own range: a port picked there can
  // be handed out again, before the daemon binds it, to any test's port-0
  // listener or outgoing connection running in parallel.
  static const int high = first_ephemeral_port() - 1;
  static const int low = std::max(1024, high - 12000);
  if (high > low) {
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> in_range(low, high);
    for (int i = 0; i < 64; ++i) {
      const auto port = static_cast<std::uint16_t>(in_range(pick));
      if (bindable(port)) return port;
    }
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("no free port: " + errno_text(errno));
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

DaemonProcess::DaemonProcess(std::string home, Options options) : home_(std::move(home)) {
  auto vars = env_snapshot();
  vars["HOME"] = home_;
  vars["QUARLO_BIND_HOST"] = "127.0.0.1";
  vars.erase("PORT");
  vars.erase("HOST");
  vars.erase("QUARLO_TOKEN");
  for (const auto& [k, v] : options.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  // A port found free can still be taken by someone else before the daemon
  // binds it: then the daemon is started again on another.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> argv = options.launcher;
    argv.push_back(options.program.empty() ? quarlo_bin() : options.program);
    argv.push_back("server");
    if (options.pick_port) {
      port_ = free_loopback_port();
      argv.push_back("--port");
      argv.push_back(std::to_string(port_));
    }
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    launch(argv, vars);
    if (!options.wait_listening || wait_out(" listening on ")) return;
    // No destructor runs after a throw here: end the process and its
    // readers first.
    shut_down();
    const std::string why = err();
    if (options.pick_port && attempt < kAttempts &&
        why.find("Address already in use") != std::string::npos) {
      std::lock_guard lock(mu_);
      status_.reset();
      out_.clear();
      err_.clear();
      open_streams_ = 2;
      continue;
    }
    throw std::runtime_error("the daemon did not start: " + why);
  }
}

void DaemonProcess::launch(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& vars) {
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) throw std::runtime_error("pipe failed");
  SpawnOptions opts;
  opts.argv = argv;
  opts.env = vars;
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = out->write.get();
  opts.stderr_fd = err->write.get();
  opts.new_process_group = true;
  auto pid = spawn_process(opts);
  if (!pid) throw std::runtime_error(pid.error());
  pid_ = *pid;
  out->write.reset();
  err->write.reset();
  out_reader_ = std::thread([this, fd = out->read.release()] {
    read_loop(fd, out_);
    ::close(fd);
  });
  err_reader_ = std::thread([this, fd = err->read.release()] {
    read_loop(fd, err_);
    ::close(fd);
  });
}

DaemonProcess::~DaemonProcess() { shut_down(); }

void DaemonProcess::shut_down() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    wait_exit(std::chrono::seconds(30));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void DaemonProcess::read_loop(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      --open_streams_;
      changed_.notify_all();
      return;
    }
    into.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

std::string DaemonProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string DaemonProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool DaemonProcess::wait_out(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || open_streams_ == 0;
  }) && out_.find(text) != std::string::npos;
}

bool DaemonProcess::wait_err(std::string_view text, std::size_t times,
                             std::chrono::milliseconds timeout) {
  auto count = [&] {
    std::size_t n = 0;
    for (auto at = err_.find(text); at != std::string::npos; at = err_.find(text, at + text.size()))
      ++n;
    return n;
  };
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return count() >= times || open_streams_ == 0; }) &&
         count() >= times;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  {
    std::unique_lock lock(mu_);
    // The daemon starts no children, so both streams end exactly when it
    // does.
    if (!changed_.wait_for(lock, timeout, [&] { return open_streams_ == 0; })) return std::nullopt;
  }
  status_ = wait_exit_status(pid_);
  return status_;
}

std::optional<int> DaemonProcess::stop(int sig, std::chrono::milliseconds timeout) {
  if (!status_) ::kill(pid_, sig);
  return wait_exit(timeout);
}

std::string DaemonProcess::admin_token() const { return admin_token_in(home_); }

std::string admin_token_in(const std::string& home) {
  auto text = file_text(home + "/.quarlo/token");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

HttpReply start_shell_session(std::uint16_t port, const std::string& home, const std::string& id) {
  HttpCall call;
  call.method = "POST";
  call.target = "/admin/sessions";
  call.headers = {{"Authorization", "Bearer " + admin_token_in(home)},
                  {"Content-Type", "application/json"}};
  call.body = json::Json{{"id", id}, {"agent", "shell"}, {"roots", {home}}}.dump();
  return http_call(port, call);
}

}  // namespace quarlo::test
