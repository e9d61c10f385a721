// Quick tunnels: `cloudflared` started by hand with "--url" and this
// daemon's local address makes the daemon reachable from anywhere without
// remote access. The admin status tells whether one runs; finding out scans
// every process, so the answer is kept for a while.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/ratelimit.h"

namespace quarlo {

// A scan's answer is reused while younger than this, in whole seconds.
inline constexpr std::chrono::seconds kQuickTunnelCacheLife{30};

// PORT exactly as set (not trimmed, not parsed); "38787" when it is unset
// or not UTF-8.
std::string quick_tunnel_port_text();

// True when some line holds "cloudflared" and "--url http://localhost:" or
// "--url http://127.0.0.1:" followed by the port text. Plain substring
// tests: a tunnel to a longer port that starts with these digits counts.
bool shows_quick_tunnel(const std::vector<std::string>& command_lines, std::string_view port_text);

// The scan over every running process; false when they cannot be listed.
bool detect_quick_tunnel();

class QuickTunnelCache {
 public:
  using Detector = std::function<bool()>;
  // The steady clock and detect_quick_tunnel when not given.
  explicit QuickTunnelCache(MonotonicClock clock = {}, Detector detect = {});

  // The kept answer while it is young enough, else a new scan (false when
  // the scan fails), kept with the time noted before it ran. The lock is
  // not held during the scan: two callers that find the answer stale may
  // both scan, and the later store wins.
  bool detected();

 private:
  MonotonicClock clock_;
  Detector detect_;
  std::mutex mu_;
  std::optional<std::pair<MonoTime, bool>> value_;
};

}  // namespace quarlo
