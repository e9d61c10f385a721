#include "lib/blocking_pool.h"

#include <malloc.h>

#include <exception>
#include <string>

#include "lib/log.h"

namespace quarlo {

BlockingPool::BlockingPool(Options options) : options_(options) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < options_.min_threads; ++i) {
    auto id = next_id_++;
    threads_.emplace(id, std::thread([this, id] { worker(id); }));
  }
}

BlockingPool::~BlockingPool() {
  std::unordered_map<std::size_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_.notify_all();
  for (auto& [id, t] : threads) t.join();
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void BlockingPool::submit(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    reap_locked(ended);
    // Jobs queued beyond the idle threads each get a new thread, up to the
    // cap; beyond it they wait their turn.
    if (queue_.size() > idle_ && threads_.size() < options_.max_threads && !stopping_) {
      auto id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { worker(id); }));
    }
  }
  work_.notify_one();
  for (auto& t : ended) t.join();
}

void BlockingPool::worker(std::size_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool woke = work_.wait_for(lock, options_.keep_alive,
                                 [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_.size() - finished_.size() > options_.min_threads) {
        // Ended by itself: the next submit (or the destructor) joins it.
        finished_.push_back(id);
        bool last_extra = threads_.size() - finished_.size() == options_.min_threads;
        lock.unlock();
        // After a burst, give the freed memory of the ended threads back.
        if (last_extra) ::malloc_trim(0);
        return;
      }
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log_err(std::string("pool: a job failed: ") + e.what());
    } catch (...) {
      log_err("pool: a job failed");
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace quarlo
