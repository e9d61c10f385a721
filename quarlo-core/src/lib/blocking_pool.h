// The blocking thread pool: work that may block (a round trip to a session
// host of up to 3 s, file work) runs here, never on the event loop's
// threads. The pool grows a thread whenever a job arrives and none is idle,
// up to a cap, and threads above the minimum end after a while without
// work, so a burst leaves no threads (or their memory) behind.
//
// The queue has no cap of its own: its callers bound it (the HTTP server has
// at most one job in flight per connection and caps its connections).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quarlo {

class BlockingPool {
 public:
  struct Options {
    std::size_t min_threads = 2;
    std::size_t max_threads = 128;
    std::chrono::milliseconds keep_alive{10000};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Every job already submitted still runs; then the threads are joined.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Never blocks. A job that throws is logged and survived.
  void submit(std::function<void()> job);

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void worker(std::size_t id);
  void reap_locked(std::vector<std::thread>& out);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::size_t, std::thread> threads_;
  std::vector<std::size_t> finished_;  // ended on their own, not yet joined
  std::size_t next_id_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Jobs a component has handed to the pool and not yet seen through, so it
// can wait for them before it tears down what they answer to.
class JobCounter {
 public:
  void enter() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t n_ = 0;
};

}  // namespace quarlo
