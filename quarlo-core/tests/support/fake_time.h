// A monotonic clock and a wall clock that move only when a test says so, for
// the 60 s, 300 s and 900 s windows of authentication without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "auth/request_auth.h"
#include "auth/ratelimit.h"

namespace quarlo::test {

class FakeTime {
 public:
  // Unix milliseconds of the wall clock at the start: 2023-11-14T22:13:20Z.
  static constexpr std::int64_t kStartWallMs = 1'700'000'000'000;

  MonoTime mono() const { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }
  std::int64_t wall_ms() const { return wall_ms_.load(); }

  MonotonicClock monotonic() {
    return [this] { return mono(); };
  }
  AuthClocks clocks() {
    return {monotonic(), [this] { return wall_ms(); }};
  }

  // Both clocks move together.
  void advance(std::chrono::nanoseconds d) {
    mono_ns_ += d.count();
    wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  // Only the wall clock moves (a change of the computer's time).
  void set_wall_ms(std::int64_t ms) { wall_ms_ = ms; }

 private:
  // Well away from zero, so instants before the start stay representable.
  std::atomic<std::int64_t> mono_ns_{std::int64_t{1'000'000} * 1'000'000'000};
  std::atomic<std::int64_t> wall_ms_{kStartWallMs};
};

}  // namespace quarlo::test
