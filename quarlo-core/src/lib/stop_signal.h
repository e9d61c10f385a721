// A one-way switch from "running" to "stopping" that any number of threads
// and tasks wait on together: blocking threads with wait_for, asynchronous
// tasks through a callback run once when it is set (at once when it already
// is).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace quarlo {

class StopSignal {
 public:
  void set() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
      run.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& f : run) f();
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when set within the time.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return set_; });
  }
  void on_set(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!set_) {
        callbacks_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace quarlo
