#include "cloud/reach_channel.h"

#include <map>
#include <mutex>
#include <vector>

namespace quarlo {

struct ReachCell {
  std::mutex mu;
  bool value = false;
  bool closed = false;
  std::uint64_t version = 0;
  std::uint64_t next_wait = 1;
  struct Waiter {
    std::uint64_t seen;
    std::function<void()> wake;
  };
  std::map<std::uint64_t, Waiter> waiters;

  // Under `mu`: wakes every waiter that has now something new to see.
  void wake_locked() {
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (closed || version > it->second.seen) {
        auto wake = std::move(it->second.wake);
        it = waiters.erase(it);
        if (wake) wake();
      } else {
        ++it;
      }
    }
  }
};

ReachSender::~ReachSender() { close(); }

ReachSender& ReachSender::operator=(ReachSender&& other) noexcept {
  if (this != &other) {
    close();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

void ReachSender::close() {
  if (!cell_) return;
  std::lock_guard lock(cell_->mu);
  cell_->closed = true;
  cell_->wake_locked();
}

void ReachSender::send(bool stop) {
  std::lock_guard lock(cell_->mu);
  cell_->value = stop;
  ++cell_->version;
  cell_->wake_locked();
}

ReachReceiver ReachSender::subscribe() const { return ReachReceiver(cell_); }

bool ReachReceiver::read() {
  std::lock_guard lock(cell_->mu);
  seen_ = cell_->version;
  return cell_->closed || cell_->value;
}

bool ReachReceiver::changed() const {
  std::lock_guard lock(cell_->mu);
  return cell_->closed || cell_->version > seen_;
}

std::uint64_t ReachReceiver::wait_changed(std::function<void()> wake) {
  std::lock_guard lock(cell_->mu);
  const auto id = cell_->next_wait++;
  if (cell_->closed || cell_->version > seen_) {
    if (wake) wake();
    return id;
  }
  cell_->waiters.emplace(id, ReachCell::Waiter{seen_, std::move(wake)});
  return id;
}

void ReachReceiver::cancel_wait(std::uint64_t id) {
  std::lock_guard lock(cell_->mu);
  cell_->waiters.erase(id);
}

std::pair<ReachSender, ReachReceiver> reach_channel() {
  auto cell = std::make_shared<ReachCell>();
  return {ReachSender(cell), ReachReceiver(cell)};
}

}  // namespace quarlo
