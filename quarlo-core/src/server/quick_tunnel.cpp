#include "server/quick_tunnel.h"

#include <exception>

#include "lib/env.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "platform/process_list.h"

namespace quarlo {
namespace {

constexpr std::string_view kDefaultPortText = "38787";
constexpr std::string_view kTunnelProgram = "cloudflared";

}  // namespace

std::string quick_tunnel_port_text() {
  auto v = env_get("PORT");
  if (!v || !is_valid_utf8(*v)) return std::string(kDefaultPortText);
  return *v;
}

bool shows_quick_tunnel(const std::vector<std::string>& command_lines, std::string_view port_text) {
  const std::string localhost = "--url http://localhost:" + std::string(port_text);
  const std::string loopback = "--url http://127.0.0.1:" + std::string(port_text);
  for (const auto& line : command_lines) {
    if (line.find(kTunnelProgram) == std::string::npos) continue;
    if (line.find(localhost) != std::string::npos || line.find(loopback) != std::string::npos)
      return true;
  }
  return false;
}

bool detect_quick_tunnel() {
  auto lines = list_process_command_lines();
  if (!lines) return false;
  return shows_quick_tunnel(*lines, quick_tunnel_port_text());
}

QuickTunnelCache::QuickTunnelCache(MonotonicClock clock, Detector detect)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      detect_(detect ? std::move(detect) : Detector(detect_quick_tunnel)) {}

bool QuickTunnelCache::detected() {
  const MonoTime noted = clock_();
  {
    std::lock_guard lock(mu_);
    if (value_ && std::chrono::duration_cast<std::chrono::seconds>(noted - value_->first) <
                      kQuickTunnelCacheLife)
      return value_->second;
  }
  bool found = false;
  try {
    found = detect_();
  } catch (const std::exception& e) {
    log_err(std::string("quick tunnel scan failed: ") + e.what());
  }
  std::lock_guard lock(mu_);
  value_ = std::pair{noted, found};
  return found;
}

}  // namespace quarlo
