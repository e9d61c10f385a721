// The real `quarlo server` as a child process on a free loopback port, with
// its own HOME, its output collected as it arrives.
//
//   test::TempDir home;
//   test::DaemonProcess d(home.path());        // waits for the listening line
//   auto r = test::http_get(d.port(), "/health");
//   auto status = d.stop(SIGTERM, 5s);          // exit status, or nothing
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"
#include "support/http_client.h"

namespace quarlo::test {

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_loopback_port();

// The admin token a daemon whose HOME is `home` wrote into its data
// directory.
std::string admin_token_in(const std::string& home);

// A shell session `id` with `home` as its one folder, started through POST
// /admin/sessions of the daemon on `port` whose HOME is `home` (for a daemon
// this process did not start itself, such as one `quarlo start` left).
HttpReply start_shell_session(std::uint16_t port, const std::string& home, const std::string& id);

class DaemonProcess {
 public:
  struct Options {
    // Arguments after "server"; "--port <free port>" is added unless
    // pick_port is false.
    std::vector<std::string> args;
    bool pick_port = true;
    // Changes to the inherited environment (HOME is always the given one);
    // QUARLO_BIND_HOST defaults to 127.0.0.1 so nothing listens beyond
    // loopback.
    std::map<std::string, std::optional<std::string>> env;
    bool wait_listening = true;
    // Words before the program: a wrapper that ends by running it in its
    // own place (exec), such as one that gives it a mount namespace of its
    // own. pid() is then the program's.
    std::vector<std::string> launcher;
    // The program to run; empty: the build's `quarlo`.
    std::string program;
  };

  explicit DaemonProcess(std::string home) : DaemonProcess(std::move(home), Options{}) {}
  DaemonProcess(std::string home, Options options);
  ~DaemonProcess();  // kills the process if it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  bool wait_out(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Standard error holds `text` at least `times` times.
  bool wait_err(std::string_view text, std::size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status once both output streams have ended (the process is
  // gone), or nothing after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout);
  // The admin token the daemon wrote into its data directory.
  std::string admin_token() const;

 private:
  // Starts the process and the readers of its output.
  void launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& vars);
  void read_loop(int fd, std::string& into);
  // Kills the process if it still runs and waits for its output readers.
  void shut_down();

  std::string home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread out_reader_, err_reader_;
};

}  // namespace quarlo::test
