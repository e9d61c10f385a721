#include "capture/frame_store.h"

#include <algorithm>
#include <thread>

#include "lib/digest.h"
#include "lib/log.h"
#include "lib/thread.h"

namespace quarlo {
namespace {

constexpr std::size_t kSweeperStack = 256 * 1024;

// The last frame of `source` in `list`, or list.end().
template <class List>
auto newest_of(List& list, std::string_view source) {
  for (auto it = list.end(); it != list.begin();) {
    --it;
    if (it->source == source) return it;
  }
  return list.end();
}

std::size_t bytes_of(const StoredFrame& f) { return f.bytes ? f.bytes->size() : 0; }

bool is_frame_id(std::string_view id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

MonoTime FrameStore::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

std::optional<MonoTime> FrameStore::prune_frames(MonoTime at) {
  std::erase_if(held_, [&](const StoredFrame& f) { return at - f.time >= kHeldFrameLife; });
  // A frame is the newest of its source when no later frame has that source.
  std::deque<StoredFrame> kept;
  for (std::size_t i = 0; i < recent_.size(); ++i) {
    StoredFrame& f = recent_[i];
    const bool newest = std::none_of(recent_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     recent_.end(),
                                     [&](const StoredFrame& later) { return later.source == f.source; });
    const auto age = at - f.time;
    if (age < kRecentFrameLife || (newest && age < kNewestFrameLife)) kept.push_back(std::move(f));
  }
  recent_ = std::move(kept);

  std::optional<MonoTime> next;
  auto consider = [&](MonoTime t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& f : held_) consider(f.time + kHeldFrameLife);
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    const bool newest = newest_of(recent_, it->source) == it;
    consider(it->time + (newest ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      kNewestFrameLife)
                                : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      kRecentFrameLife)));
  }
  return next;
}

void FrameStore::enforce_frame_limits(std::string_view source) {
  auto of_source = [&] {
    std::size_t n = 0, bytes = 0;
    for (const auto& f : recent_)
      if (f.source == source) {
        ++n;
        bytes += bytes_of(f);
      }
    return std::pair{n, bytes};
  };
  for (auto [n, bytes] = of_source(); n >= 2 && (n > kMaxSourceFrames || bytes > kMaxSourceBytes);
       std::tie(n, bytes) = of_source()) {
    auto oldest = std::find_if(recent_.begin(), recent_.end(),
                               [&](const StoredFrame& f) { return f.source == source; });
    recent_.erase(oldest);
  }
  auto total = [](const std::deque<StoredFrame>& list) {
    std::size_t bytes = 0;
    for (const auto& f : list) bytes += bytes_of(f);
    return bytes;
  };
  while (!recent_.empty() && (recent_.size() > kMaxRecentFrames || total(recent_) > kMaxRecentBytes))
    recent_.pop_front();
  while (!held_.empty() && (held_.size() > kMaxHeldFrames || total(held_) > kMaxHeldBytes))
    held_.pop_front();
}

std::string FrameStore::store_frame(std::string source, std::string bytes) {
  std::string id = random_hex(16);
  if (bytes.size() <= kMaxStoredFrame) {
    std::lock_guard lock(mu_);
    const MonoTime at = now();
    (void)prune_frames(at);
    recent_.push_back(StoredFrame{id, source, at, std::make_shared<const std::string>(std::move(bytes))});
    enforce_frame_limits(source);
  }
  ensure_sweeper();
  return id;
}

FrameBytes FrameStore::frame_bytes(std::string_view id) {
  if (!is_frame_id(id)) return nullptr;
  std::lock_guard lock(mu_);
  const MonoTime at = now();
  (void)prune_frames(at);
  for (auto& f : held_)
    if (f.id == id) {
      f.time = at;  // reading a held frame renews it
      return f.bytes;
    }
  for (const auto& f : recent_)
    if (f.id == id) return f.bytes;
  return nullptr;
}

bool FrameStore::hold_frame(std::string_view id) {
  bool held = false;
  if (is_frame_id(id)) {
    std::lock_guard lock(mu_);
    const MonoTime at = now();
    (void)prune_frames(at);
    auto in_held = std::find_if(held_.begin(), held_.end(), [&](auto& f) { return f.id == id; });
    if (in_held != held_.end()) {
      StoredFrame f = std::move(*in_held);
      held_.erase(in_held);
      f.time = at;
      held_.push_back(std::move(f));
      held = true;
    } else {
      auto in_recent =
          std::find_if(recent_.begin(), recent_.end(), [&](auto& f) { return f.id == id; });
      if (in_recent != recent_.end()) {
        StoredFrame f = std::move(*in_recent);
        recent_.erase(in_recent);
        f.time = at;
        const std::string source = f.source;
        held_.push_back(std::move(f));
        enforce_frame_limits(source);
        held = true;
      }
    }
  }
  ensure_sweeper();
  return held;
}

std::size_t FrameStore::recent_count() const {
  std::lock_guard lock(mu_);
  return recent_.size();
}

std::size_t FrameStore::stored_bytes() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (const auto* list : {&recent_, &held_})
    for (const auto& f : *list) total += bytes_of(f);
  return total;
}

std::size_t FrameStore::held_count() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void FrameStore::ensure_sweeper() {
  if (!sweeper_allowed_.load()) return;
  if (sweeper_running_.exchange(true)) return;
  auto t = start_thread("frame-sweeper", kSweeperStack, [this] { frame_sweeper(); });
  if (!t) {
    sweeper_running_.store(false);
    log_err("capture: could not start the frame sweeper");
    return;
  }
  ::pthread_detach(*t);
}

void FrameStore::frame_sweeper() {
  for (;;) {
    std::unique_lock lock(mu_);
    auto next = prune_frames(now());
    if (next) {
      const auto wait = std::max<std::chrono::steady_clock::duration>(*next - now(), kSweepAtMostEvery);
      const std::uint64_t seen = wakes_;
      sweeper_wake_.wait_for(lock, wait, [&] { return wakes_ != seen; });
      continue;
    }
    // Empty: end, unless a frame came in between and no other sweeper took
    // over meanwhile.
    sweeper_running_.store(false);
    if (prune_frames(now())) {
      if (sweeper_running_.exchange(true)) return;
      continue;
    }
    return;
  }
}

void FrameStore::wake_sweeper() {
  {
    std::lock_guard lock(mu_);
    ++wakes_;
  }
  sweeper_wake_.notify_all();
}

void FrameStore::reset(MonotonicClock clock, bool sweeper_allowed) {
  {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
    recent_.clear();
    held_.clear();
    ++wakes_;
  }
  sweeper_wake_.notify_all();
  sweeper_allowed_.store(sweeper_allowed);
}

FrameStore& frame_store() {
  // Never destroyed: the sweeper and capture loops may run while the process exits.
  static auto* store = new FrameStore();
  return *store;
}

std::string store_frame(std::string source, std::string bytes) {
  return frame_store().store_frame(std::move(source), std::move(bytes));
}
FrameBytes frame_bytes(std::string_view id) { return frame_store().frame_bytes(id); }
bool hold_frame(std::string_view id) { return frame_store().hold_frame(id); }
void allow_frame_sweeper() { frame_store().allow_sweeper(); }

}  // namespace quarlo
