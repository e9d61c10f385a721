#include "server/wsl_networking.h"

#include <sys/stat.h>

#include <charconv>

#include "lib/spawn.h"
#include "lib/utf8.h"
#include "server/listen.h"

namespace quarlo {
namespace {

constexpr std::chrono::seconds kWslinfoDeadline{5};

std::optional<std::string> run_wslinfo() {
  SpawnOptions opts;
  opts.argv = {"wslinfo", "--networking-mode"};
  auto r = run_capture_apart(std::move(opts), kWslinfoDeadline);
  if (!r || r->timed_out || r->exit_status != 0) return std::nullopt;
  return std::string(trim_space(r->out));
}

bool loopback0_exists() {
  struct stat st {};
  return ::stat("/sys/class/net/loopback0", &st) == 0;
}

// "172.<16..31>." : the second number read up to the next dot.
bool in_wsl_nat_range(std::string_view address) {
  constexpr std::string_view kPrefix = "172.";
  if (!address.starts_with(kPrefix)) return false;
  address.remove_prefix(kPrefix.size());
  const auto dot = address.find('.');
  const std::string_view second = address.substr(0, dot);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(second.data(), second.data() + second.size(), value);
  if (ec != std::errc() || end != second.data() + second.size() || second.empty()) return false;
  return value >= 16 && value <= 31;
}

}  // namespace

WslProbe real_wsl_probe() { return WslProbe{is_wsl, run_wslinfo, loopback0_exists}; }

WslNetworking wsl_networking_mode_with(std::string_view address, const WslProbe& probe) {
  if (!probe.is_wsl()) return WslNetworking::kNotWsl;
  if (auto mode = probe.wslinfo_mode()) {
    if (*mode == "mirrored") return WslNetworking::kMirrored;
    if (*mode == "nat") return WslNetworking::kNat;
  }
  if (probe.has_loopback0()) return WslNetworking::kMirrored;
  return in_wsl_nat_range(address) ? WslNetworking::kNat : WslNetworking::kUnknown;
}

WslNetworking wsl_networking_mode(std::string_view address) {
  return wsl_networking_mode_with(address, real_wsl_probe());
}

}  // namespace quarlo
