// Which networking mode a WSL machine runs under, from injected probes.
#include "server/wsl_networking.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(WslNetworking, ModeFromWslinfoThenLoopbackThenAddress) {
  struct Case {
    bool wsl;
    std::optional<std::string> wslinfo;
    bool loopback0;
    std::string address;
    WslNetworking want;
  };
  const std::vector<Case> cases = {
      {false, "nat", false, "172.20.1.5", WslNetworking::kNotWsl},
      {true, "mirrored", false, "172.20.1.5", WslNetworking::kMirrored},
      {true, "nat", true, "192.168.1.20", WslNetworking::kNat},
      // An answer of another mode falls through to the other probes.
      {true, "virtioproxy", false, "192.168.1.20", WslNetworking::kUnknown},
      {true, std::nullopt, true, "172.20.1.5", WslNetworking::kMirrored},
      {true, std::nullopt, false, "172.20.1.5", WslNetworking::kNat},
      {true, std::nullopt, false, "172.16.0.1", WslNetworking::kNat},
      {true, std::nullopt, false, "172.31.255.1", WslNetworking::kNat},
      {true, std::nullopt, false, "172.32.0.1", WslNetworking::kUnknown},
      {true, std::nullopt, false, "172.15.0.1", WslNetworking::kUnknown},
      {true, std::nullopt, false, "172.2x.0.1", WslNetworking::kUnknown},
      {true, std::nullopt, false, "172.", WslNetworking::kUnknown},
      {true, std::nullopt, false, "10.172.20.1", WslNetworking::kUnknown},
      {true, std::nullopt, false, "", WslNetworking::kUnknown},
  };
  for (const auto& c : cases) {
    int wslinfo_runs = 0;
    WslProbe probe{[&] { return c.wsl; },
                   [&] {
                     ++wslinfo_runs;
                     return c.wslinfo;
                   },
                   [&] { return c.loopback0; }};
    EXPECT_EQ(wsl_networking_mode_with(c.address, probe), c.want) << c.address;
    // Outside WSL nothing else is asked.
    if (!c.wsl) {
      EXPECT_EQ(wslinfo_runs, 0);
    }
  }
}

}  // namespace
}  // namespace quarlo
