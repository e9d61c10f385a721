// The session watcher's wake-up. The daemon's session watcher loop waits for
// its timer or for this, whichever comes first, so a host socket that appears
// or vanishes is noticed at once rather than at the next periodic scan.
//
// A notification wakes one waiting task; when none waits it is kept, once
// however many arrive, so that the next wait returns at once. It may be sent
// from any thread: by the run-directory watcher after each batch of folder
// events and by the watch-process reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quarlo {

class WatcherWakeup {
 public:
  WatcherWakeup() = default;
  WatcherWakeup(const WatcherWakeup&) = delete;
  WatcherWakeup& operator=(const WatcherWakeup&) = delete;

  void notify();

  // Waits for a notification, using it up. False when the deadline passes
  // first.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  bool wait_for(std::chrono::steady_clock::duration timeout);

  // How many tasks are waiting now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t waiting_ = 0;
  // Notifications handed to waiting tasks that have not yet taken them; each
  // wakes a different task.
  std::size_t handed_ = 0;
  bool kept_ = false;
};

// The same wake-up serves other background tasks that a change must rouse
// at once (the keep-awake controller after a settings change).
using Wakeup = WatcherWakeup;

// The process-wide wake-up of the daemon's session watcher.
WatcherWakeup& watcher_wakeup();

}  // namespace quarlo
