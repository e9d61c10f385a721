// A single-producer-handle queue of fixed capacity between threads: the
// sending end never waits (a full queue or a vanished receiver is reported,
// so a producer can give a slow consumer up instead of growing), dropping the
// sending end closes the queue, and the receiver can be woken by a callback
// (for an asynchronous consumer) or wait on it directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarlo {

enum class Offer { kSent, kFull, kClosed };

template <class T>
class BoundedQueue {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    const std::size_t capacity;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::function<void()> waker;
  };

  static void wake(Shared& s, std::unique_lock<std::mutex>& lock) {
    auto waker = s.waker;
    lock.unlock();
    s.cv.notify_all();
    if (waker) waker();
  }

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        shared_ = std::move(o.shared_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Never waits. kFull leaves the queue as it was; kClosed means the
    // receiver is gone.
    Offer try_send(T value) {
      if (!shared_) return Offer::kClosed;
      std::unique_lock lock(shared_->mu);
      if (shared_->receiver_gone) return Offer::kClosed;
      if (shared_->items.size() >= shared_->capacity) return Offer::kFull;
      shared_->items.push_back(std::move(value));
      wake(*shared_, lock);
      return Offer::kSent;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    void close() {
      if (!shared_) return;
      std::unique_lock lock(shared_->mu);
      shared_->sender_gone = true;
      wake(*shared_, lock);
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mu);
      shared_->receiver_gone = true;
      shared_->items.clear();
      shared_->waker = nullptr;
    }

    // The oldest value, when one waits.
    std::optional<T> try_receive() {
      std::lock_guard lock(shared_->mu);
      return pop();
    }
    // True once the sending end is gone and every value was taken.
    bool closed() const {
      std::lock_guard lock(shared_->mu);
      return shared_->sender_gone && shared_->items.empty();
    }
    std::size_t size() const {
      std::lock_guard lock(shared_->mu);
      return shared_->items.size();
    }
    // Waits up to `timeout` for a value; nothing on timeout or when closed.
    std::optional<T> receive_for(std::chrono::milliseconds timeout) {
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait_for(lock, timeout,
                           [&] { return !shared_->items.empty() || shared_->sender_gone; });
      return pop();
    }
    // Called, outside the queue's lock, after every value sent and at close.
    void set_waker(std::function<void()> waker) {
      std::lock_guard lock(shared_->mu);
      shared_->waker = std::move(waker);
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::optional<T> pop() {
      if (shared_->items.empty()) return std::nullopt;
      T v = std::move(shared_->items.front());
      shared_->items.pop_front();
      return v;
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<Shared>(capacity);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace quarlo
