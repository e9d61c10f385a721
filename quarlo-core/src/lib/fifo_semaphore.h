// A counting semaphore that serves its waiters in the order they asked, and
// that can be closed: every waiter then gives up, and so does every later
// caller. Blocking threads wait on it (it is not for the event loop).
//
// Order comes from tickets: each caller draws the next number and may take a
// permit only when its number is the one being served, so a permit freed
// while several wait goes to the one that asked first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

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
  // Wakes every waiter with nothing; later calls get nothing at once.
  void close();

  std::size_t waiting() const;
  std::size_t available() const;

 private:
  void release();

  mutable std::mutex mu_;
  std::condition_variable turn_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool closed_ = false;
};

}  // namespace quarlo
