// The frame store: the latest pictures shown to phones (window screenshots,
// device frames, mirror stream frames), each under a random id, so a phone
// can hold one for ten minutes and attach it to a feedback note by its id.
//
// One process-wide store behind one mutex, held only for list work.
// Bounds, applied at every insertion: a picture over 4 MiB is not kept;
// recent frames live under 10 s, the newest of each source under 600 s; at
// most 48 recent frames and 3 MiB per source (the newest always stays), 96
// and 8 MiB in all; at most 8 held frames and 4 MiB, each living 600 s after
// it was held or last read. Pictures are shared, read-only buffers.
//
// A sweeper thread prunes in the background while the store holds frames;
// only a daemon allows it (allow_frame_sweeper), since it outlives callers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock.h"

namespace quarlo {

inline constexpr std::size_t kMaxStoredFrame = 4194304;
inline constexpr auto kRecentFrameLife = std::chrono::seconds(10);
inline constexpr auto kNewestFrameLife = std::chrono::seconds(600);
inline constexpr auto kHeldFrameLife = std::chrono::seconds(600);
inline constexpr std::size_t kMaxSourceFrames = 48;
inline constexpr std::size_t kMaxSourceBytes = 3145728;
inline constexpr std::size_t kMaxRecentFrames = 96;
inline constexpr std::size_t kMaxRecentBytes = 8388608;
inline constexpr std::size_t kMaxHeldFrames = 8;
inline constexpr std::size_t kMaxHeldBytes = 4194304;
// The sweeper never prunes more often than this.
inline constexpr auto kSweepAtMostEvery = std::chrono::seconds(1);

using FrameBytes = std::shared_ptr<const std::string>;

struct StoredFrame {
  std::string id;      // 32 lowercase hex digits
  std::string source;  // "mirror:<device>" or "screencap:<window>"
  MonoTime time;       // stored; for a held frame, held or last read
  FrameBytes bytes;
};

class FrameStore {
 public:
  // The id, also for a picture too large to keep.
  std::string store_frame(std::string source, std::string bytes);
  // The picture; reading a held frame renews it. Nothing for an id never
  // issued, expired, or not exactly as issued.
  FrameBytes frame_bytes(std::string_view id);
  // Moves a recent frame to the held ones (or renews a held one, making it
  // the newest); false when the id is not found.
  bool hold_frame(std::string_view id);

  std::size_t recent_count() const;
  std::size_t held_count() const;
  // The bytes of every picture kept, recent and held.
  std::size_t stored_bytes() const;
  bool sweeper_running() const { return sweeper_running_.load(); }

  // ---- the process's store; tests set it up afresh ----
  void reset(MonotonicClock clock, bool sweeper_allowed);
  void allow_sweeper() { sweeper_allowed_.store(true); }
  // The sweeper looks at the clock again now (tests that moved it).
  void wake_sweeper();

 private:
  MonoTime now() const;
  // The next moment a frame expires; the caller holds mu_.
  std::optional<MonoTime> prune_frames(MonoTime now);
  void enforce_frame_limits(std::string_view source);
  void ensure_sweeper();
  void frame_sweeper();

  mutable std::mutex mu_;
  MonotonicClock clock_;
  std::deque<StoredFrame> recent_;  // oldest first
  std::deque<StoredFrame> held_;    // oldest first
  std::condition_variable sweeper_wake_;
  std::uint64_t wakes_ = 0;
  std::atomic<bool> sweeper_running_{false};
  std::atomic<bool> sweeper_allowed_{false};
};

FrameStore& frame_store();

// The same on the process's store.
std::string store_frame(std::string source, std::string bytes);
FrameBytes frame_bytes(std::string_view id);
bool hold_frame(std::string_view id);
void allow_frame_sweeper();

}  // namespace quarlo
