// A broadcast channel of fixed capacity: every receiver sees every value sent
// after it subscribed, unless it falls more than the capacity behind, in
// which case it loses the oldest values and is told how many. Sending never
// waits; with no receiver a value is simply dropped. A receiver may register
// a waker, called (outside the channel's lock) after every send, so an
// asynchronous consumer can schedule itself instead of blocking a thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quarlo {

template <class T>
class Broadcast {
  struct Shared;

 public:
  class Receiver {
   public:
    ~Receiver() {
      std::lock_guard lock(shared_->mu);
      --shared_->receivers;
      std::erase_if(shared_->wakers, [this](const auto& w) { return w.first == this; });
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    struct Batch {
      std::vector<T> values;    // oldest first
      std::uint64_t missed = 0;  // lost because this receiver lagged
    };
    // Everything sent since the last call that is still held.
    Batch drain() {
      std::lock_guard lock(shared_->mu);
      Batch b;
      if (next_ < shared_->first_seq) {
        b.missed = shared_->first_seq - next_;
        next_ = shared_->first_seq;
      }
      for (std::uint64_t s = next_; s < shared_->next_seq; ++s)
        b.values.push_back(shared_->ring[static_cast<std::size_t>(s - shared_->first_seq)]);
      next_ = shared_->next_seq;
      return b;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t next) : shared_(std::move(s)), next_(next) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>()) {
    shared_->capacity = capacity == 0 ? 1 : capacity;
  }

  // The number of receivers that will see the value (0: it was dropped).
  std::size_t send(T value) {
    std::vector<std::function<void()>> wake;
    std::size_t n;
    {
      std::lock_guard lock(shared_->mu);
      n = shared_->receivers;
      if (n == 0) return 0;
      shared_->ring.push_back(std::move(value));
      ++shared_->next_seq;
      while (shared_->ring.size() > shared_->capacity) {
        shared_->ring.pop_front();
        ++shared_->first_seq;
      }
      for (const auto& w : shared_->wakers) wake.push_back(w.second);
    }
    for (auto& w : wake) w();
    return n;
  }

  std::unique_ptr<Receiver> subscribe(std::function<void()> waker = {}) {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
    std::unique_ptr<Receiver> r(new Receiver(shared_, shared_->next_seq));
    if (waker) shared_->wakers.emplace_back(r.get(), std::move(waker));
    return r;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->receivers;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::size_t capacity = 1;
    std::deque<T> ring;
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::uint64_t next_seq = 0;
    std::size_t receivers = 0;
    std::vector<std::pair<const Receiver*, std::function<void()>>> wakers;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarlo
