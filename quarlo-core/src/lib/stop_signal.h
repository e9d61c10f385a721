// A one-way switch from "running" to "stopping" that any number of threads
// and tasks wait on together: blocking threads with wait_for, asynchronous
// tasks through a callback run once when it is set (at once when it already
// is).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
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
      for (auto& [id, f] : callbacks_) run.push_back(std::move(f));
      callbacks_.clear();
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
  // The number to forget() the callback by (0 when it already ran).
  std::uint64_t on_set(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!set_) {
        callbacks_.emplace_back(++last_id_, std::move(f));
        return last_id_;
      }
    }
    f();
    return 0;
  }
  // A task that ends before the stop takes its callback back.
  void forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::uint64_t last_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

}  // namespace quarlo
