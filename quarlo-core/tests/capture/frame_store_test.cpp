// The frame store on a clock that moves only when the test says so: what is
// kept and for how long, the count and byte limits, holding and reading
// held frames, and the sweeper's life.
#include "capture/frame_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_time.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

class FrameStoreTest : public testing::Test {
 protected:
  FrameStoreTest() { store().reset(time_.monotonic(), false); }
  ~FrameStoreTest() override { store().reset({}, false); }

  static FrameStore& store() { return frame_store(); }
  static std::string picture(std::size_t size, char fill = 'p') { return std::string(size, fill); }
  static bool readable(const std::string& id) { return store().frame_bytes(id) != nullptr; }

  test::FakeTime time_;
};

TEST_F(FrameStoreTest, IdsAreFreshLowercaseHex) {
  const std::string a = store_frame("mirror:x", "a"), b = store_frame("mirror:x", "b");
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << id;
  }
  EXPECT_EQ(*frame_bytes(b), "b");
}

TEST_F(FrameStoreTest, APictureOverFourMiBGetsAnIdButIsNotKept) {
  const std::string kept = store_frame("mirror:x", picture(kMaxStoredFrame));
  const std::string dropped = store_frame("mirror:y", picture(kMaxStoredFrame + 1));
  EXPECT_EQ(frame_bytes(kept)->size(), kMaxStoredFrame);
  EXPECT_EQ(dropped.size(), 32u);
  EXPECT_EQ(frame_bytes(dropped), nullptr);
  EXPECT_FALSE(hold_frame(dropped));
}

TEST_F(FrameStoreTest, TheNewestOfASourceOutlivesTheOthers) {
  const std::string a = store_frame("mirror:x", "a");
  time_.advance(5s);
  const std::string b = store_frame("mirror:x", "b");
  const std::string other = store_frame("screencap:7", "c");
  time_.advance(4999ms);
  EXPECT_TRUE(readable(a)) << "9.999 s old";
  time_.advance(1ms);
  EXPECT_FALSE(readable(a)) << "10 s old and not the newest of its source";
  time_.advance(590s);
  EXPECT_TRUE(readable(b)) << "the newest of its source, 595 s old";
  EXPECT_TRUE(readable(other));
  time_.advance(5s);
  EXPECT_FALSE(readable(b)) << "600 s old";
  EXPECT_FALSE(readable(other));
}

TEST_F(FrameStoreTest, PerSourceLimitsKeepTheNewest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 49; ++i) ids.push_back(store_frame("mirror:x", "f"));
  EXPECT_FALSE(readable(ids[0])) << "the 49th frame drops the oldest of its source";
  EXPECT_TRUE(readable(ids[1]));
  EXPECT_EQ(store().recent_count(), 48u);

  store().reset(time_.monotonic(), false);
  const std::size_t big = 1200 * 1024;
  const std::string first = store_frame("mirror:y", picture(big));
  const std::string second = store_frame("mirror:y", picture(big));
  const std::string third = store_frame("mirror:y", picture(big));
  EXPECT_FALSE(readable(first)) << "three 1.2 MiB frames pass 3 MiB";
  EXPECT_TRUE(readable(second));
  EXPECT_TRUE(readable(third));

  // The newest always stays, however large.
  store().reset(time_.monotonic(), false);
  const std::string huge = store_frame("mirror:z", picture(kMaxStoredFrame));
  EXPECT_TRUE(readable(huge));
}

TEST_F(FrameStoreTest, AllRecentFramesAreLimitedToo) {
  std::vector<std::string> ids;
  for (int i = 0; i < 97; ++i) ids.push_back(store_frame("mirror:" + std::to_string(i), "f"));
  EXPECT_FALSE(readable(ids[0])) << "the 97th frame drops the oldest of all";
  EXPECT_TRUE(readable(ids[1]));
  EXPECT_EQ(store().recent_count(), 96u);

  store().reset(time_.monotonic(), false);
  ids.clear();
  for (int i = 0; i < 3; ++i) ids.push_back(store_frame("mirror:" + std::to_string(i), picture(3 * 1024 * 1024)));
  EXPECT_FALSE(readable(ids[0])) << "9 MiB pass 8 MiB in all";
  EXPECT_TRUE(readable(ids[1]));
}

TEST_F(FrameStoreTest, HoldingAndReadingHeldFrames) {
  std::vector<std::string> held;
  for (int i = 0; i < 9; ++i) {
    held.push_back(store_frame("screencap:" + std::to_string(i), "h"));
    EXPECT_TRUE(hold_frame(held.back()));
  }
  EXPECT_EQ(store().held_count(), 8u);
  EXPECT_FALSE(readable(held[0])) << "a ninth held frame drops the oldest held";

  // Read at 599 s: another 600 s from then.
  time_.advance(599s);
  EXPECT_TRUE(readable(held[1]));
  time_.advance(599s);
  EXPECT_TRUE(readable(held[1]));
  EXPECT_FALSE(readable(held[2])) << "not read since it was held 1198 s ago";
  time_.advance(600s);
  EXPECT_FALSE(readable(held[1]));
}

TEST_F(FrameStoreTest, HoldingAHeldFrameRenewsItAndMakesItTheNewest) {
  std::vector<std::string> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(store_frame("screencap:" + std::to_string(i), "h"));
    ASSERT_TRUE(hold_frame(held.back()));
  }
  time_.advance(300s);
  EXPECT_TRUE(hold_frame(held[0]));  // now the newest held
  const std::string ninth = store_frame("screencap:9", "h");
  EXPECT_TRUE(hold_frame(ninth));
  EXPECT_TRUE(readable(held[0]));
  EXPECT_FALSE(readable(held[1])) << "the oldest held is now the second";
  time_.advance(300s);
  EXPECT_TRUE(readable(held[0])) << "renewed 300 s ago";
  EXPECT_FALSE(readable(held[2]));
}

TEST_F(FrameStoreTest, IdsNotFound) {
  const std::string id = store_frame("mirror:x", "a");
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string never = std::string(32, 'a');
  for (const std::string& unknown : {never, upper, id.substr(0, 31), id + "0", std::string()}) {
    EXPECT_FALSE(readable(unknown)) << unknown;
    EXPECT_FALSE(hold_frame(unknown)) << unknown;
  }
  time_.advance(600s);
  EXPECT_FALSE(hold_frame(id)) << "expired";
}

TEST_F(FrameStoreTest, TheSweeperEndsWithAnEmptyStoreAndComesBackWithTheNextFrame) {
  store().reset(time_.monotonic(), true);
  (void)store_frame("mirror:x", "a");
  EXPECT_TRUE(store().sweeper_running());
  time_.advance(600s);
  store().wake_sweeper();
  EXPECT_TRUE(test::wait_until([] { return !store().sweeper_running(); }));
  EXPECT_EQ(store().recent_count(), 0u) << "emptied by the sweeper, not by a reader";
  (void)store_frame("mirror:x", "b");
  EXPECT_TRUE(store().sweeper_running());
  time_.advance(600s);
  store().wake_sweeper();
  EXPECT_TRUE(test::wait_until([] { return !store().sweeper_running(); }));
}

}  // namespace
}  // namespace quarlo
