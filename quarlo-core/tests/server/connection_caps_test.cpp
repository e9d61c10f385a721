// The caps every listener shares: the total, the share of one address, and
// at the total, which idle connection gives way to whom.
#include "server/connection_caps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quarlo {
namespace {

using Lease = std::unique_ptr<ConnectionCaps::Lease>;

PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return PeerAddress::v4({a, b, c, d});
}

// Admits one connection and lets it give way by noting its own name.
Lease admit(ConnectionCaps& caps, const PeerAddress& peer, std::vector<std::string>& gave_way,
            const std::string& name, bool idle) {
  auto lease = caps.admit(peer);
  if (!lease) return nullptr;
  lease->slot().give_way = [&gave_way, name] { gave_way.push_back(name); };
  if (idle) caps.set_idle(lease->slot(), true);
  return lease;
}

TEST(ConnectionCaps, OneAddressGetsItsShareAndLoopbackIsExempt) {
  ConnectionCaps caps({.total = 100, .per_address = 3});
  std::vector<std::string> gave_way;
  std::vector<Lease> held;
  for (int i = 0; i < 3; ++i) held.push_back(admit(caps, v4(192, 168, 1, 5), gave_way, "lan", false));
  EXPECT_EQ(caps.admit(v4(192, 168, 1, 5)), nullptr) << "over its share";
  EXPECT_NE(caps.admit(v4(192, 168, 1, 6)), nullptr) << "another address";
  for (int i = 0; i < 10; ++i) {
    held.push_back(admit(caps, v4(127, 0, 0, 2), gave_way, "loop", false));
    ASSERT_NE(held.back(), nullptr) << i;
  }
  EXPECT_EQ(caps.open_from(v4(127, 0, 0, 2)), 10u);
  held.erase(held.begin());
  EXPECT_NE(caps.admit(v4(192, 168, 1, 5)), nullptr) << "a place given back";
  EXPECT_TRUE(gave_way.empty());
}

TEST(ConnectionCaps, AtTheTotalAnAddressUnderItsShareTakesAnIdlePlace) {
  struct Case {
    const char* what;
    std::vector<std::pair<PeerAddress, bool>> open;  // (address, idle), oldest first
    PeerAddress newcomer;
    const char* gives_way;  // nothing: refused
  };
  const PeerAddress crowd = v4(127, 0, 0, 2), lan = v4(192, 168, 1, 5), phone = v4(127, 0, 0, 3);
  const std::vector<Case> cases = {
      {"an address over its share gives way first, even if idle for less time",
       {{lan, true}, {crowd, true}, {crowd, true}, {crowd, true}},
       phone,
       "1"},
      {"else the longest idle", {{lan, false}, {lan, true}, {phone, true}}, v4(10, 0, 0, 1), "1"},
      {"nobody idle: refused", {{lan, false}, {crowd, false}, {crowd, false}}, phone, nullptr},
      {"a newcomer from an address at its share takes nothing",
       {{crowd, true}, {crowd, true}, {crowd, true}},
       crowd,
       nullptr},
  };
  for (const auto& c : cases) {
    ConnectionCaps caps({.total = c.open.size(), .per_address = 2});
    std::vector<std::string> gave_way;
    std::vector<Lease> held;
    for (std::size_t i = 0; i < c.open.size(); ++i)
      held.push_back(admit(caps, c.open[i].first, gave_way, std::to_string(i), c.open[i].second));
    auto newcomer = caps.admit(c.newcomer);
    if (c.gives_way) {
      EXPECT_NE(newcomer, nullptr) << c.what;
      EXPECT_EQ(gave_way, std::vector<std::string>{c.gives_way}) << c.what;
    } else {
      EXPECT_EQ(newcomer, nullptr) << c.what;
      EXPECT_TRUE(gave_way.empty()) << c.what;
    }
  }
}

TEST(ConnectionCaps, AConnectionGivesWayOnceAndIdleAgainMayGiveWayAgain) {
  ConnectionCaps caps({.total = 1, .per_address = 4});
  std::vector<std::string> gave_way;
  auto first = admit(caps, v4(127, 0, 0, 2), gave_way, "first", true);
  auto second = caps.admit(v4(127, 0, 0, 3));
  ASSERT_NE(second, nullptr);
  // Still counted until it has gone: nothing more gives way meanwhile.
  EXPECT_EQ(caps.admit(v4(127, 0, 0, 4)), nullptr);
  EXPECT_EQ(gave_way, std::vector<std::string>{"first"});
  EXPECT_EQ(caps.open(), 2u);
  first.reset();
  EXPECT_EQ(caps.open(), 1u);
  EXPECT_EQ(caps.idle(), 0u);
}

}  // namespace
}  // namespace quarlo
