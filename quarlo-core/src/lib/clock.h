// The monotonic time every limiter and timer of the daemon reads, behind a
// function so tests can move it.
#pragma once

#include <chrono>
#include <functional>

namespace quarlo {

using MonoTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonoTime()>;

}  // namespace quarlo
