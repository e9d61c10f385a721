#include "lib/wakeup.h"

namespace quarlo {

void WatcherWakeup::notify() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    if (waiting_ > handed_) {
      ++handed_;
      cv_.notify_one();
    } else {
      kept_ = true;
    }
    for (const auto& [id, f] : listeners_) listeners.push_back(f);
  }
  for (auto& f : listeners) f();
}

std::uint64_t WatcherWakeup::on_notify(std::function<void()> f) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(++last_listener_, std::move(f));
  return last_listener_;
}

void WatcherWakeup::forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

bool WatcherWakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (kept_) {
    kept_ = false;
    return true;
  }
  ++waiting_;
  bool woken = cv_.wait_until(lock, deadline, [this] { return handed_ > 0; });
  --waiting_;
  if (woken) --handed_;
  return woken;
}

bool WatcherWakeup::wait_for(std::chrono::steady_clock::duration timeout) {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

std::size_t WatcherWakeup::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace quarlo
