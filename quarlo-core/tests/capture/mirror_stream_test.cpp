// Mirror subscriptions against the fake `adb`: the device rule, the
// registry's entries, the capture loop's start, pacing and end, shared
// frames, and a device that never gives a picture.
#include "capture/mirror_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture/frame_store.h"
#include "capture/mirror.h"
#include "lib/encoding.h"
#include "lib/picture.h"
#include "support/fake_devices.h"
#include "support/pictures.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

class MirrorStreamTest : public testing::Test {
 protected:
  MirrorStreamTest() {
    reset_mirror_state();
    frame_store().reset({}, false);
    fake_.set_adb_devices(test::kAdbDeviceList);
    fake_.set_adb_shot(test::png_picture(108, 240, {0, 120, 0}));
  }
  ~MirrorStreamTest() override {
    subscriptions_.clear();
    registry_.stop();
    // Every loop, those of channels already dropped too: none may outlive
    // the fake devices and the home it reads.
    EXPECT_TRUE(test::wait_until([&] { return registry_.running_loops() == 0; }));
    reset_mirror_state();
  }
  MirrorSubscription& subscribe(std::chrono::milliseconds interval,
                                std::optional<std::string> device = std::nullopt) {
    auto s = subscribe_mirror_frames(registry_, interval, device);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    subscriptions_.push_back(std::move(*s));
    return *subscriptions_.back();
  }
  // The next frames of a subscription, as they arrive.
  static std::vector<MirrorFramePtr> frames(MirrorSubscription& s, std::size_t n) {
    std::vector<MirrorFramePtr> got;
    EXPECT_TRUE(test::wait_until(
        [&] {
          for (auto& f : s.receiver().drain().values) got.push_back(f);
          return got.size() >= n;
        },
        60s))
        << got.size();
    return got;
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  test::FakeDevicesOnPath on_path_;
  test::FakeDevices& fake_ = on_path_.fake;
  MirrorRegistry registry_;
  std::vector<std::unique_ptr<MirrorSubscription>> subscriptions_;
};

TEST(MirrorInterval, FromTheClientsRate) {
  struct Case {
    std::optional<std::uint32_t> fps;
    int ms;
  };
  for (const Case& c : {Case{std::nullopt, 250}, Case{0, 1000}, Case{1, 1000}, Case{2, 500},
                        Case{3, 333}, Case{4, 250}, Case{6, 166}, Case{7, 142}, Case{10, 100},
                        Case{50, 100}, Case{255, 100}})
    EXPECT_EQ(mirror_interval(c.fps).count(), c.ms) << c.fps.value_or(99);
}

TEST_F(MirrorStreamTest, DevicesThatMayNotReachACommandLineAreRefused) {
  for (const char* ok : {"emulator-5554", "00008110-001A2B3C", "ZX1G22:5555", "AB.cd_9"}) {
    auto s = subscribe_mirror_frames(registry_, 1h, std::string(ok));
    EXPECT_TRUE(s) << ok;
  }
  MirrorRegistry empty;
  for (const std::string& bad : {std::string("-x"), std::string(""), std::string(65, 'a'),
                                 std::string("a b"), std::string("\xc3\xa9")}) {
    auto s = subscribe_mirror_frames(empty, 1h, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error(), "invalid mirror device");
  }
  EXPECT_EQ(empty.size(), 0u);
}

TEST_F(MirrorStreamTest, AnotherDeviceRemovesOnlyEntriesWithoutSubscribers) {
  auto a = subscribe_mirror_frames(registry_, 1h, std::string("emulator-5554"));
  ASSERT_TRUE(a);
  auto b = subscribe_mirror_frames(registry_, 1h, std::string("R58"));
  ASSERT_TRUE(b);
  EXPECT_TRUE(registry_.channel("emulator-5554")) << "A still has a subscriber";
  a->reset();
  auto b2 = subscribe_mirror_frames(registry_, 1h, std::string("R58"));
  ASSERT_TRUE(b2);
  EXPECT_FALSE(registry_.channel("emulator-5554"));
  EXPECT_TRUE(registry_.channel("R58"));
}

TEST_F(MirrorStreamTest, FramesAreKeptAndSharedByEverySubscriber) {
  auto& first = subscribe(100ms);
  auto& second = subscribe(1h);  // shares the running loop and its rate
  auto a = frames(first, 3);
  auto b = frames(second, 2);
  for (const auto& f : a) {
    EXPECT_EQ(f->frameId.size(), 32u);
    auto picture = base64_decode(f->data);
    ASSERT_TRUE(picture);
    const std::string bytes(picture->begin(), picture->end());
    EXPECT_EQ(picture_type(bytes), PictureType::kJpeg);
    auto kept = frame_bytes(f->frameId);
    if (kept) {
      EXPECT_EQ(*kept, bytes) << "the store holds the same picture";
    }
  }
  // One frame object for everyone.
  EXPECT_NE(std::find(a.begin(), a.end(), b.front()), a.end());
  // The frames were stored under the device's label (none named: "mirror:").
  EXPECT_TRUE(frame_bytes(a.back()->frameId));
}

TEST_F(MirrorStreamTest, TheLoopRunsFromTheFirstSubscriberToTheLastAtTheFirstsPace) {
  auto channel_of = [this] { return registry_.channel(""); };
  {
    auto& first = subscribe(200ms);
    (void)frames(first, 1);
    EXPECT_EQ(channel_of()->loops.load(), 1);
    auto& second = subscribe(100ms);
    (void)frames(second, 4);
    EXPECT_EQ(channel_of()->loops.load(), 1) << "one loop for the device";
    // Paced by the first subscriber: consecutive captures start at least
    // one interval apart on average (each start is seen after a process
    // start of varying length).
    auto times = fake_.shot_times("adb");
    ASSERT_GE(times.size(), 4u);
    EXPECT_GE((times.back() - times.front()) / static_cast<long long>(times.size() - 1),
              160'000'000);
    subscriptions_.pop_back();
    EXPECT_EQ(channel_of()->loops.load(), 1) << "one subscriber left";
  }
  subscriptions_.clear();
  EXPECT_TRUE(test::wait_until([&] { return channel_of()->loops == 0; }));
  const int after = fake_.runs("adb");
  // A new first subscriber starts a new loop.
  auto& again = subscribe(100ms);
  (void)frames(again, 1);
  EXPECT_GT(fake_.runs("adb"), after);
}

TEST_F(MirrorStreamTest, ACaptureThatAlwaysFailsSendsNothingAndKeepsTrying) {
  fake_.set_adb_shot_status(1);
  auto& s = subscribe(100ms);
  EXPECT_TRUE(test::wait_until([&] { return fake_.shot_times("adb").size() >= 3; }));
  EXPECT_TRUE(s.receiver().drain().values.empty());
  auto times = fake_.shot_times("adb");
  EXPECT_GE((times.back() - times.front()) / static_cast<long long>(times.size() - 1), 80'000'000)
      << "one whole interval after a failure, on average";
}

TEST_F(MirrorStreamTest, StoppingTheRegistryEndsItsLoops) {
  auto& s = subscribe(1h);
  (void)frames(s, 1);
  auto channel = registry_.channel("");
  registry_.stop();  // cuts the hour-long wait short
  EXPECT_TRUE(test::wait_until([&] { return channel->loops == 0; }));
}

}  // namespace
}  // namespace quarlo
