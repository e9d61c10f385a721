// A process-wide clock that tests may replace while other threads read it:
// the steady clock until one is set.
#pragma once

#include <mutex>
#include <utility>

#include "lib/clock.h"

namespace quarlo {

class ReplaceableClock {
 public:
  MonoTime now() const {
    MonotonicClock clock;
    {
      std::lock_guard lock(mu_);
      clock = clock_;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
  }
  // Nothing: the steady clock again.
  void set(MonotonicClock clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
  }

 private:
  mutable std::mutex mu_;
  MonotonicClock clock_;
};

}  // namespace quarlo
