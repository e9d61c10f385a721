// A real nginx as the peer a bench compares with: started by the bench on a
// free loopback port, serving one folder, with its own temporary config, pid
// file, logs and temp folders, and stopped (with its workers) when the
// object goes. Debian's nginx-light is enough; as root its workers stay root
// so that they can read the bench's private folders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_basics.h"
#include "lib/fd.h"
#include "lib/spawn.h"

namespace quarlo::bench {

class NginxPeer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";

  static bool installed() { return ::access(kProgram, X_OK) == 0; }

  // Serves `root` on 127.0.0.1 with `workers` worker processes. Throws
  // std::runtime_error (with nginx's own error log) when it does not start.
  explicit NginxPeer(const std::string& root, int workers = 2) {
    if (!installed()) throw std::runtime_error(std::string(kProgram) + " is not installed");
    char dir[] = "/tmp/quarlo-bench-nginx-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("no temporary folder for nginx");
    dir_ = dir;
    std::string last_error;
    // The port is free when picked; another program may take it before
    // nginx binds, so a few ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      write_config(root, workers);
      if (start(last_error)) return;
    }
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("nginx did not start: " + last_error);
  }

  ~NginxPeer() { stop(); }
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Stops nginx and every worker of its process group, waits for the
  // master, and removes the temporary folder. Safe to call twice.
  void stop() {
    if (pid_ > 0) {
      // nginx's master waits for its workers before it exits; one that
      // hangs is killed with its whole group while it is still unreaped,
      // so the group id cannot have been reused.
      ::kill(pid_, SIGTERM);
      if (!reaped_within(std::chrono::seconds(5))) kill_group();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 private:
  void write_config(const std::string& root, int workers) const {
    std::ofstream conf(dir_ + "/nginx.conf", std::ios::trunc);
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes " << workers << ";\n"
         << "daemon off;\nmaster_process on;\n"
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
         << "  keepalive_timeout 65;\n  keepalive_requests 1000000;\n"
         << "  types { text/html html htm; text/css css; application/javascript js;\n"
         << "          application/json json; text/plain txt; }\n"
         << "  default_type application/octet-stream;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << root << ";\n"
         << "    location / { }\n"
         << "  }\n"
         << "}\n";
    if (!conf.flush()) throw std::runtime_error("cannot write the nginx config");
  }

  bool start(std::string& error) {
    SpawnOptions opts;
    opts.argv = {kProgram, "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e",
                 dir_ + "/error.log"};
    opts.stdin_fd = kDevNull;
    opts.stdout_fd = kDevNull;
    opts.stderr_fd = kDevNull;
    opts.new_process_group = true;
    auto pid = spawn_process(opts);
    if (!pid) {
      error = pid.error();
      return false;
    }
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (reaped_within(std::chrono::milliseconds(0))) break;  // exited: bad port or config
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) kill_group();
    std::ifstream log(dir_ + "/error.log");
    std::stringstream text;
    text << log.rdbuf();
    error = text.str().empty() ? "no answer on its port" : text.str();
    return false;
  }

  void kill_group() {
    ::kill(-pid_, SIGKILL);
    wait_exit_status(pid_);
    pid_ = -1;
  }

  // Whether the master has exited (and is reaped, pid_ cleared) by the
  // deadline.
  bool reaped_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool accepts() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quarlo::bench
