// How Windows connects a WSL machine to the network: mirrored (the phone
// sees the same address as Windows), NAT (a private network behind
// Windows that phones cannot reach), or unknown. The doctor and the
// pairing commands both ask.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

enum class WslNetworking : std::uint8_t { kMirrored = 0, kNat = 1, kUnknown = 2, kNotWsl = 3 };

// What the answer is read from; the real ones by default.
struct WslProbe {
  std::function<bool()> is_wsl;
  // `wslinfo --networking-mode`: its trimmed output after exit status 0,
  // nothing when it cannot run or fails.
  std::function<std::optional<std::string>()> wslinfo_mode;
  // Mirrored networking adds this interface.
  std::function<bool()> has_loopback0;
};

WslProbe real_wsl_probe();

// `address` is this machine's LAN address: under NAT it lies in
// 172.16.0.0/12, the range WSL gives its own network.
WslNetworking wsl_networking_mode_with(std::string_view address, const WslProbe& probe);
WslNetworking wsl_networking_mode(std::string_view address);

}  // namespace quarlo
