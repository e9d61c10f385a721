#include "support/daemon_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "lib/env.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/spawn.h"
#include "support/test_support.h"

namespace quarlo::test {

std::uint16_t free_loopback_port() {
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
  std::vector<std::string> argv = options.launcher;
  argv.push_back(options.program.empty() ? quarlo_bin() : options.program);
  argv.push_back("server");
  if (options.pick_port) {
    port_ = free_loopback_port();
    argv.push_back("--port");
    argv.push_back(std::to_string(port_));
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());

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
  if (options.wait_listening && !wait_out(" listening on ")) {
    // No destructor runs after a throw here: end the process and its
    // readers first.
    shut_down();
    throw std::runtime_error("the daemon did not start: " + this->err());
  }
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
