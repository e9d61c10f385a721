// The daemon inside another program (the desktop): the same parts as
// `quarlo server`, started and stopped any number of times in one process.
// It catches no signal (signals belong to the program), prints nothing of
// its own, and once stopped leaves no thread, descriptor or timer behind;
// session hosts are separate processes and keep running.
//
// One server thread serves; a stop request wakes a second, short-lived
// thread (watch_shutdown_signal) that runs the teardown and then stops the
// server gracefully. The server thread then tears down again, stops the
// session watches, waits for every task and lets go of the state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/parts.h"
#include "lib/result.h"
#include "server/listen.h"

namespace quarlo {

class EmbeddedDaemon {
 public:
  // The start-up housekeeping, the admin token, the device store and the
  // state, then the listener on `address`:`port`. When binding fails
  // nothing runs and the error is the system's text. Otherwise the server
  // thread starts the background tasks, runs the housekeeping again and
  // serves. The environment must be ready before: every part reads it.
  static Result<std::unique_ptr<EmbeddedDaemon>> start(const IpAddress& address, std::uint16_t port);

  // Requests a stop when none was, and waits for the server thread.
  ~EmbeddedDaemon();
  EmbeddedDaemon(const EmbeddedDaemon&) = delete;
  EmbeddedDaemon& operator=(const EmbeddedDaemon&) = delete;

  // The port the listener got (the system's choice for port 0).
  std::uint16_t bound_port() const { return port_; }
  // Any thread; returns at once. Later calls do nothing.
  void request_stop();
  // Serving ended by itself (accepting failed for good), not on request.
  bool lost() const { return lost_.load(); }
  // Whether the server thread has finished everything (the port is free,
  // the state gone), waiting at most `limit`.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  EmbeddedDaemon() = default;
  void serve_in_process();
  void watch_shutdown_signal();

  DaemonParts parts_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_requested_ = false;  // under mu_
  bool ended_ = false;           // under mu_
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

}  // namespace quarlo
