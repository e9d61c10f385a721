// The stop request handed to remote-access tasks: a single-value cell holding
// one boolean, with one sender and any number of receivers. Sending replaces
// the value, bumps a version counter and wakes every waiting receiver; a
// receiver remembers the version it last saw. Dropping the sender closes the
// cell, which receivers read as true (stop).
//
// Waiting is a callback, so this header stays free of Asio: a coroutine turns
// the callback into a wake-up on its own loop. Callbacks run on the sender's
// thread, under the cell's lock: they must only post or set a flag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace quarlo {

struct ReachCell;

class ReachReceiver;

class ReachSender {
 public:
  explicit ReachSender(std::shared_ptr<ReachCell> cell) : cell_(std::move(cell)) {}
  // Closes the cell.
  ~ReachSender();
  ReachSender(ReachSender&&) noexcept = default;
  ReachSender& operator=(ReachSender&&) noexcept;
  ReachSender(const ReachSender&) = delete;
  ReachSender& operator=(const ReachSender&) = delete;

  void send(bool stop);
  // Another receiver of the same cell, which has seen nothing yet.
  ReachReceiver subscribe() const;

 private:
  void close();
  std::shared_ptr<ReachCell> cell_;
};

class ReachReceiver {
 public:
  explicit ReachReceiver(std::shared_ptr<ReachCell> cell) : cell_(std::move(cell)) {}

  // The current value, true once the sender is gone; the current version
  // counts as seen.
  bool read();
  // A value newer than the last one read, or the sender gone.
  bool changed() const;

  // Calls `wake` once, when changed() becomes true (at once when it already
  // is). The returned id ends the wait early through cancel_wait; after
  // cancel_wait returns, `wake` is not running and will not run.
  std::uint64_t wait_changed(std::function<void()> wake);
  void cancel_wait(std::uint64_t id);

 private:
  std::shared_ptr<ReachCell> cell_;
  std::uint64_t seen_ = 0;
};

// A new cell holding false at version 0.
std::pair<ReachSender, ReachReceiver> reach_channel();

}  // namespace quarlo
