#include "lib/fifo_semaphore.h"

namespace quarlo {

std::optional<FifoSemaphore::Permit> FifoSemaphore::acquire() {
  std::unique_lock lock(mu_);
  if (closed_) return std::nullopt;
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return closed_ || (ticket == serving_ && available_ > 0); });
  if (closed_) return std::nullopt;
  --available_;
  advance();
  // The next in line may find a permit free too.
  turn_.notify_all();
  return Permit(this);
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::acquire_within(std::chrono::milliseconds patience,
                                                                   std::size_t max_waiting) {
  std::unique_lock lock(mu_);
  if (closed_ || waiting_locked() >= max_waiting) return std::nullopt;
  const std::uint64_t ticket = next_ticket_++;
  const bool turn = turn_.wait_for(lock, patience, [&] {
    return closed_ || (ticket == serving_ && available_ > 0);
  });
  if (closed_) return std::nullopt;
  if (!turn) {
    if (ticket == serving_) {
      advance();
      turn_.notify_all();
    } else {
      given_up_.insert(ticket);
    }
    return std::nullopt;
  }
  --available_;
  advance();
  turn_.notify_all();
  return Permit(this);
}

void FifoSemaphore::advance() {
  ++serving_;
  while (given_up_.erase(serving_) > 0) ++serving_;
}

std::size_t FifoSemaphore::waiting_locked() const {
  return static_cast<std::size_t>(next_ticket_ - serving_) - given_up_.size();
}

void FifoSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++available_;
  }
  turn_.notify_all();
}

void FifoSemaphore::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  turn_.notify_all();
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_locked();
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

}  // namespace quarlo
