// Size pins: the exact frames on a pin connection (one pin per session,
// nothing for sizes outside 2..1000, release then Bye, the keep-alive ping,
// no entry after a refusal) on a scripted host, and what a real host makes of
// them.
#include "session_backend/size_pins.h"

#include <gtest/gtest.h>

#include "foundation/run_dir.h"
#include "session_backend/native.h"
#include "support/fake_host.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using protocol::ClientKind;
using protocol::FrameType;
using test::FakeHost;

std::optional<std::string> no_fs_type(const std::string&) { return std::nullopt; }

class SizePinsTest : public ::testing::Test {
 protected:
  std::string socket_for(std::string_view id) {
    auto env = run_dir_env();
    auto dir = prepare_run_dir(*env, id, no_fs_type);
    EXPECT_TRUE(dir.ok());
    return session_socket_path(dir ? *dir : "", id);
  }

  test::TempHome home_;
};

std::vector<protocol::HostFrame> frames_of(const FakeHost& host, FrameType type) {
  std::vector<protocol::HostFrame> out;
  for (const auto& r : host.received())
    if (r.frame.type == type) out.push_back(r.frame);
  return out;
}

TEST_F(SizePinsTest, OnePinFrameAndOnlyApplicableSizes) {
  FakeHost host(socket_for("s1"), "s1");
  SizePins pins;
  pin_session_size(pins, "s1");
  pin_session_size(pins, "s1");  // already pinned: nothing is sent
  EXPECT_TRUE(pins.pinned("s1"));
  EXPECT_EQ(host.accepted(), 1);

  for (auto [c, r] : std::vector<std::pair<int, int>>{{1, 24}, {1001, 24}, {80, 1}, {80, 1001}})
    resize_pinned_session(pins, "s1", static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(r));
  resize_pinned_session(pins, "s1", 2, 2);
  resize_pinned_session(pins, "s1", 1000, 1000);
  resize_pinned_session(pins, "other", 50, 50);  // not pinned: nothing
  release_size_pin(pins, "s1");
  release_size_pin(pins, "s1");  // nothing left to release
  EXPECT_FALSE(pins.pinned("s1"));
  ASSERT_TRUE(host.wait_closed(1));

  std::vector<FrameType> types;
  for (const auto& r : host.received())
    if (r.frame.type != FrameType::kPing || r.frame.payload != R"({"n":0})")
      types.push_back(r.frame.type);
  EXPECT_EQ(types, (std::vector<FrameType>{FrameType::kHello, FrameType::kResizePin,
                                           FrameType::kPing, FrameType::kResize,
                                           FrameType::kResize, FrameType::kReleasePin,
                                           FrameType::kBye}));
  auto hello = json::decode<protocol::Hello>(frames_of(host, FrameType::kHello)[0].payload);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->kind, ClientKind::kPhone);
  EXPECT_FALSE(hello->size);
  // Pinned at the size the host reported; then the two applicable sizes.
  EXPECT_EQ(frames_of(host, FrameType::kResizePin)[0].payload, R"({"cols":80,"rows":24})");
  auto resizes = frames_of(host, FrameType::kResize);
  ASSERT_EQ(resizes.size(), 2u);
  EXPECT_EQ(resizes[0].payload, R"({"cols":2,"rows":2})");
  EXPECT_EQ(resizes[1].payload, R"({"cols":1000,"rows":1000})");
  EXPECT_EQ(frames_of(host, FrameType::kReleasePin)[0].payload, "");
}

TEST_F(SizePinsTest, RefusedPinLeavesNoEntry) {
  FakeHost host(socket_for("r1"), "r1");
  host.on(FrameType::kResizePin, [](const protocol::HostFrame&) {
    return FakeHost::error_reply("exited", "the session has ended", false);
  });
  SizePins pins;
  pin_session_size(pins, "r1");
  EXPECT_FALSE(pins.pinned("r1"));
  ASSERT_TRUE(host.wait_closed(1));
  EXPECT_EQ(frames_of(host, FrameType::kBye).size(), 0u);

  // Nothing there, or a bad id: nothing pinned, nothing sent.
  pin_session_size(pins, "nobody");
  pin_session_size(pins, "a/b");
  EXPECT_FALSE(pins.pinned("nobody"));
  EXPECT_EQ(host.accepted(), 1);
}

TEST_F(SizePinsTest, QuietPinConnectionIsPinged) {
  FakeHost host(socket_for("q1"), "q1");
  SizePins pins(std::chrono::milliseconds(200));
  pin_session_size(pins, "q1");
  ASSERT_TRUE(pins.pinned("q1"));
  // The confirmation ping says n=1; the keep-alive says n=0.
  EXPECT_TRUE(host.wait_for([](const std::vector<FakeHost::Received>& got) {
    int keep_alive = 0;
    for (const auto& r : got)
      if (r.frame.type == FrameType::kPing && r.frame.payload == R"({"n":0})") ++keep_alive;
    return keep_alive >= 2;
  }));
  release_size_pin(pins, "q1");
  ASSERT_TRUE(host.wait_closed(1));
}

TEST_F(SizePinsTest, DroppedPinIsOpenedAfresh) {
  FakeHost host(socket_for("d1"), "d1");
  SizePins pins;
  pin_session_size(pins, "d1");
  drop_size_pin(pins, "d1");
  EXPECT_FALSE(pins.pinned("d1"));
  EXPECT_EQ(frames_of(host, FrameType::kBye).size(), 0u);
  EXPECT_EQ(frames_of(host, FrameType::kReleasePin).size(), 0u);
  pin_session_size(pins, "d1");
  EXPECT_TRUE(pins.pinned("d1"));
  EXPECT_EQ(host.accepted(), 2);
  EXPECT_EQ(frames_of(host, FrameType::kResizePin).size(), 2u);
}

// What a real host makes of it: pinned while held, sized by the pin, back to
// automatic sizing and without the pin client after the release.
TEST_F(SizePinsTest, RealHostFollowsThePin) {
  test::RunningHost h({.id = "real", .extra = {"--cols", "90", "--rows", "30"}});
  SizePins pins;
  pin_session_size(pins, "real");
  ASSERT_TRUE(pins.pinned("real"));
  auto w = fetch_welcome("real");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size_mode, protocol::kSizeModePinned);
  EXPECT_EQ(w->size, (protocol::Size{90, 30}));

  auto phones = [] {
    auto conn = open_daemon_connection("real");
    if (!conn) return -1;
    auto body = host_request(*conn, protocol::encode_empty_frame(FrameType::kClients),
                             FrameType::kClientList);
    close_connection(*conn);
    auto entries = json::decode<std::vector<protocol::ClientEntry>>(body.value_or("[]"));
    int n = 0;
    for (const auto& e : entries.value_or({}))
      if (e.kind == ClientKind::kPhone) ++n;
    return n;
  };
  pin_session_size(pins, "real");
  EXPECT_EQ(phones(), 1);

  resize_pinned_session(pins, "real", 1, 30);
  resize_pinned_session(pins, "real", 120, 40);
  EXPECT_TRUE(test::wait_until([] { return session_size("real") == protocol::Size{120, 40}; }));
  resize_pinned_session(pins, "real", 1001, 40);
  EXPECT_TRUE(pins.pinned("real"));

  release_size_pin(pins, "real");
  EXPECT_TRUE(test::wait_until([&] { return phones() == 0; }));
  w = fetch_welcome("real");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size_mode, protocol::kSizeModeAuto);
  EXPECT_EQ(w->size, (protocol::Size{120, 40}));  // 1 and 1001 were never sent
}

}  // namespace
}  // namespace quarlo
