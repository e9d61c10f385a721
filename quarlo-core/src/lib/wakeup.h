// A wake-up for a background task that waits on a timer: a change elsewhere
// rouses it at once instead of at its next tick.
//
// A notification wakes one waiting task; when none waits it is kept, once
// however many arrive, so that the next wait returns at once. It may be sent
// from any thread. Listeners hear every notification as well (called after
// it, outside the lock), so a task that waits on another wake-up can be
// roused by this one too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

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

  // Calls `f` after every notification from now on; the number to forget
  // it by.
  std::uint64_t on_notify(std::function<void()> f);
  void forget(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t waiting_ = 0;
  // Notifications handed to waiting tasks that have not yet taken them; each
  // wakes a different task.
  std::size_t handed_ = 0;
  bool kept_ = false;
  std::uint64_t last_listener_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
};

// The same wake-up serves other background tasks that a change must rouse
// at once (the keep-awake controller after a settings change).
using Wakeup = WatcherWakeup;

}  // namespace quarlo
