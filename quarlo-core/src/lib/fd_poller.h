// One thread that waits on many descriptors: the daemon's idle sessions each
// have a watch child's output and a host to reap, and one poller serves them
// all instead of a blocked thread apiece.
//
// Threads: the poller runs on its own thread ("fd-poller"), started on first
// use and stopped and joined by the destructor (the shared one is never
// destroyed); callbacks run on it, one at a time, and must not block for
// long (a slow one delays every other descriptor).
//
// Locks: `mu_` guards the table and is never held while a callback runs.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "lib/fd.h"

namespace quarlo {

class FdPoller {
 public:
  // Called when the descriptor is readable, hung up or in error (level
  // triggered: called again while it stays so). Returning false ends the
  // watch: the descriptor leaves the poller and the callback is destroyed.
  using Ready = std::function<bool()>;

  FdPoller() = default;
  // Stops the thread; callbacks still held are destroyed with the poller.
  ~FdPoller();
  FdPoller(const FdPoller&) = delete;
  FdPoller& operator=(const FdPoller&) = delete;

  // Watches `fd` (kept open by the caller until the callback returns false).
  // False when it cannot: no poller thread or the kernel refused the fd.
  bool add(int fd, Ready on_ready);
  // Descriptors watched now.
  std::size_t watched();

 private:
  bool start_locked();
  void run();

  std::mutex mu_;
  UniqueFd epoll_;
  UniqueFd stop_;  // an eventfd: readable once the destructor asks the thread to end
  bool started_ = false;
  pthread_t thread_{};
  std::unordered_map<int, std::shared_ptr<Ready>> table_;
};

// The process's poller; never destroyed (callbacks may still run at exit).
FdPoller& shared_fd_poller();

// Reaps `pid` once it exits, without a thread of its own (a pidfd on the
// shared poller); where the kernel has no pidfd, a small thread waits.
void reap_when_exited(pid_t pid);

}  // namespace quarlo
