// A counting semaphore that serves its waiters in the order they asked, and
// that can be closed: every waiter then gives up, and so does every later
// caller. Blocking threads wait on it (it is not for the event loop).
//
// Order comes from tickets: each caller draws the next number and may take a
// permit only when its number is the one being served, so a permit freed
// while several wait goes to the one that asked first. A caller that stops
// waiting gives its ticket up, and the line moves past it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace quarlo {

class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // A held permit, given back when it goes.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (sem_) sem_->release();
    }

   private:
    friend class FifoSemaphore;
    explicit Permit(FifoSemaphore* sem) : sem_(sem) {}
    FifoSemaphore* sem_;
  };

  // Waits for a permit in turn; nothing once the semaphore is closed.
  std::optional<Permit> acquire();
  // The same, waiting at most `patience`, and not at all when `max_waiting`
  // callers already wait their turn; nothing then too.
  std::optional<Permit> acquire_within(std::chrono::milliseconds patience, std::size_t max_waiting);
  // Wakes every waiter with nothing; later calls get nothing at once.
  void close();

  std::size_t waiting() const;
  std::size_t available() const;

 private:
  void release();
  // Under mu_: the next ticket is served, past any given up.
  void advance();
  std::size_t waiting_locked() const;

  mutable std::mutex mu_;
  std::condition_variable turn_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  // Tickets whose holders stopped waiting before their turn came.
  std::set<std::uint64_t> given_up_;
  bool closed_ = false;
};

}  // namespace quarlo
