// Usage counters on their own store, with a data folder of the test and
// clocks that move only when the test says so: the switch, the bucket
// tables, the file as written, the day boundary, push answers, and damaged
// files; and the daemon's own store in the data folder.
#include "usage/usage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/civil_days.h"
#include "support/fake_time.h"
#include "support/test_support.h"
#include "usage/push_times.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kZeros = "[0,0,0,0,0,0,0,0]";

std::int64_t unix_ms(int y, int m, int d, int hh = 12, int mm = 0, int ss = 0) {
  return days_from_civil(y, m, d) * kDayMs + ((hh * 60 + mm) * 60 + ss) * 1000LL;
}

class UsageTest : public testing::Test {
 protected:
  UsageTest() { time_.set_wall_ms(unix_ms(2026, 1, 2)); }
  ~UsageTest() override { forget_push_sent("s1"); }

  std::string path() const { return dir_.file("usage.json"); }
  std::string text() const { return test::file_text(path()); }
  bool file_exists() const { return ::access(path().c_str(), F_OK) == 0; }
  std::unique_ptr<UsageStore> open() {
    return std::make_unique<UsageStore>(
        path(), UsageClocks{[this] { return time_.wall_ms(); }, time_.monotonic()});
  }

  test::TempDir dir_;
  test::FakeTime time_;
  test::ScopedEnv switch_{"QUARLO_USAGE_REPORT", std::nullopt};
  std::unique_ptr<UsageStore> store_ = open();
};

TEST_F(UsageTest, TheSwitchDecidesWhetherAnythingIsCountedOrWritten) {
  const struct {
    std::optional<std::string> value;
    bool counts;
  } cases[] = {
      {std::nullopt, true}, {"1", true},      {" yes ", true},  {"true", true},
      {"on", true},         {"\xff\xfe", true}, {"TRUE", false}, {"0", false},
      {"off", false},       {"false", false}, {"", false},      {"maybe", false},
  };
  for (const auto& c : cases) {
    const std::string what = c.value ? "\"" + *c.value + "\"" : "unset";
    test::TempDir dir;
    test::ScopedEnv env("QUARLO_USAGE_REPORT", c.value);
    UsageStore store(dir.file("usage.json"),
                     {[this] { return time_.wall_ms(); }, time_.monotonic()});
    store.count_event("terminal_opened");
    store.count_relay_reconnect(251ms);
    note_push_sent("s1", time_.mono());
    store.count_push_answer("s1");
    EXPECT_FALSE(push_sent_at("s1")) << what << ": the entry goes either way";
    const bool written = ::access(dir.file("usage.json").c_str(), F_OK) == 0;
    EXPECT_EQ(written, c.counts) << what;
    const auto day = store.snapshot().days["2026-01-02"];
    EXPECT_EQ(day.counts.size(), c.counts ? 2u : 0u) << what;
    EXPECT_EQ(day.reconnect_buckets[1], c.counts ? 1u : 0u) << what;
    EXPECT_EQ(day.push_answer_buckets[0], c.counts ? 1u : 0u) << what;
  }
}

TEST(UsageBuckets, PushAnswersByWholeSecondsSinceThePush) {
  const struct {
    std::chrono::nanoseconds since;
    std::size_t bucket;
  } cases[] = {
      {0s, 0},    {10900ms, 0}, {10s, 0},   {11s, 1},   {30s, 1},   {31s, 2},
      {60s, 2},   {61s, 3},     {120s, 3},  {121s, 4},  {300s, 4},  {301s, 5},
      {900s, 5},  {901s, 6},    {3600s, 6}, {3600999ms, 6}, {3601s, 7}, {48h, 7},
      {-5s, 0},  // a clock that went back counts as at once
  };
  for (const auto& c : cases)
    EXPECT_EQ(push_answer_bucket(c.since), c.bucket) << c.since.count() << " ns";
}

TEST(UsageBuckets, ReconnectionsByWholeMillisecondsOfOutage) {
  const struct {
    std::chrono::milliseconds outage;
    std::size_t bucket;
  } cases[] = {
      {0ms, 0},     {250ms, 0},   {251ms, 1},   {500ms, 1},   {501ms, 2},
      {1000ms, 2},  {1001ms, 3},  {2000ms, 3},  {2001ms, 4},  {5000ms, 4},
      {5001ms, 5},  {10000ms, 5}, {10001ms, 6}, {30000ms, 6}, {30001ms, 7},
      {24h, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reconnect_bucket(c.outage), c.bucket) << c.outage.count() << " ms";
}

TEST(UsageDays, DayTextsInUtcAndTheDayBefore) {
  EXPECT_EQ(usage_day_text(unix_ms(2026, 1, 2, 0, 0, 0)), "2026-01-02");
  EXPECT_EQ(usage_day_text(unix_ms(2026, 1, 2, 23, 59, 59) + 999), "2026-01-02");
  EXPECT_EQ(usage_day_text(0), "1970-01-01");
  EXPECT_EQ(usage_day_text(-1), "1970-01-01");
  EXPECT_EQ(usage_day_text(-400 * kDayMs), "1970-01-01");
  EXPECT_EQ(usage_day_before("2026-03-10", 6), "2026-03-04");
  EXPECT_EQ(usage_day_before("2026-03-03", 6), "2026-02-25");
  EXPECT_EQ(usage_day_before("2024-03-01", 1), "2024-02-29");
  EXPECT_EQ(usage_day_before("2026-01-01", 1), "2025-12-31");
}

TEST_F(UsageTest, EventsWriteTheWholeDayCompactly) {
  store_->count_event("terminal_opened");
  store_->count_event("preview_opened");
  store_->count_event("terminal_opened");
  EXPECT_EQ(text(), std::string(R"({"days":{"2026-01-02":{"counts":{"preview_opened":1,"terminal_opened":2},)") +
                        R"("push_answer_buckets":)" + kZeros + R"(,"reconnect_buckets":)" + kZeros +
                        R"(,"sent":false}}})");
  EXPECT_EQ(test::file_mode(path()), 0600u);

  store_->count_relay_reconnect(251ms);
  const UsageDay day = open()->snapshot().days.at("2026-01-02");
  EXPECT_EQ(day.counts.at("relay_reconnects"), 1u);
  EXPECT_EQ(day.counts.at("terminal_opened"), 2u);
  EXPECT_EQ(day.reconnect_buckets, (UsageBuckets{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(day.push_answer_buckets, UsageBuckets{});
}

TEST_F(UsageTest, MidnightUtcStartsANewUnsentDay) {
  time_.set_wall_ms(unix_ms(2026, 1, 2, 23, 59, 59));
  store_->count_event("feedback_sent");
  store_->update([](UsageStoreData& s) {
    s.days.at("2026-01-02").sent = true;
    return true;
  });
  time_.advance(2s);
  store_->count_event("feedback_sent");
  const auto days = open()->snapshot().days;
  ASSERT_EQ(days.size(), 2u);
  EXPECT_TRUE(days.at("2026-01-02").sent);
  EXPECT_EQ(days.at("2026-01-02").counts.at("feedback_sent"), 1u);
  EXPECT_FALSE(days.at("2026-01-03").sent);
  EXPECT_EQ(days.at("2026-01-03").counts.at("feedback_sent"), 1u);
}

TEST_F(UsageTest, OnlyTheFirstAnswerAfterAPushIsMeasured) {
  store_->count_push_answer("s1");  // input without a push
  EXPECT_FALSE(file_exists());

  note_push_sent("s1", time_.mono());
  time_.advance(10900ms);
  store_->count_push_answer("s1");
  store_->count_push_answer("s1");  // the next input
  EXPECT_EQ(store_->snapshot().days.at("2026-01-02").push_answer_buckets,
            (UsageBuckets{1, 0, 0, 0, 0, 0, 0, 0}));

  // A second push before the answer restarts the time.
  note_push_sent("s1", time_.mono());
  time_.advance(40s);
  note_push_sent("s1", time_.mono());
  time_.advance(5s);
  store_->count_push_answer("s1");
  EXPECT_EQ(open()->snapshot().days.at("2026-01-02").push_answer_buckets,
            (UsageBuckets{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(store_->snapshot().days.at("2026-01-02").counts.empty());
}

TEST_F(UsageTest, WithTheSwitchOffAtTheAnswerTheEntryGoesAndNothingCounts) {
  note_push_sent("s1", time_.mono());
  time_.advance(20s);
  {
    test::ScopedEnv off("QUARLO_USAGE_REPORT", "off");
    store_->count_push_answer("s1");
  }
  EXPECT_FALSE(push_sent_at("s1"));
  store_->count_push_answer("s1");  // switched on again: nothing left to measure
  EXPECT_FALSE(file_exists());
}

TEST_F(UsageTest, ADamagedFileIsCopiedAsideAndCountingStartsAfresh) {
  const std::string day_of_seven =
      R"({"days":{"2026-01-01":{"counts":{},"push_answer_buckets":[0,0,0,0,0,0,0,0],)"
      R"("reconnect_buckets":[0,0,0,0,0,0,0],"sent":false}}})";
  const char* cases[] = {
      day_of_seven.c_str(),
      R"({"days":{},"days":{"2026-01-01":{}}})",
      R"({"days":{"2026-01-01":{"sent":"yes"}}})",
      R"({"days":{"2026-01-01":{"counts":{"terminal_opened":-1}}}})",
      R"({"days":{"2026-01-01":{"counts":{"terminal_opened":1.5}}}})",
      R"({"days":{"2026-01-01":{"push_answer_buckets":[0,0,0,0,0,0,0,0,0]}}})",
      R"({"days":[]})",
      "not json at all",
      R"({"days":{}} trailing)",
  };
  for (const char* content : cases) {
    test::TempDir dir;
    const std::string file = dir.file("usage.json");
    test::put_file(file, content);
    UsageStore store(file, {[this] { return time_.wall_ms(); }, {}});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(store.snapshot().days.empty()) << content;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("usage: " + file + " is damaged (")) << content << ": " << err;
    EXPECT_NE(err.find("; kept a copy at "), std::string::npos) << content << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << content << ": " << err;
    auto copies = test::damaged_copies(file);
    ASSERT_EQ(copies.size(), 1u) << content;
    EXPECT_EQ(copies[0], content);
    store.count_event("preview_opened");
    EXPECT_EQ(test::file_text(file),
              std::string(R"({"days":{"2026-01-02":{"counts":{"preview_opened":1},)") +
                  R"("push_answer_buckets":)" + kZeros + R"(,"reconnect_buckets":)" + kZeros +
                  R"(,"sent":false}}})")
        << content;
  }
}

TEST_F(UsageTest, MissingMembersTakeTheirDefaultsAndUnknownOnesAreDropped) {
  const struct {
    const char* content;
    std::size_t days;
  } cases[] = {
      {"{}", 0},
      {R"({"days":{}})", 0},
      {R"({"days":{"2026-01-01":{"sent":true}}})", 1},
      {R"({"days":{"2026-01-01":{"counts":{"x":1}},"2025-12-31":{}},"extra":[1,2]})", 2},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string file = dir.file("usage.json");
    test::put_file(file, c.content);
    UsageStore store(file, {[this] { return time_.wall_ms(); }, {}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.snapshot().days.size(), c.days) << c.content;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.content;
    EXPECT_TRUE(test::damaged_copies(file).empty()) << c.content;
  }

  test::put_file(path(), R"({"days":{"2026-01-01":{"sent":true,"note":"hi"}},"extra":1})");
  store_->count_event("terminal_opened");
  EXPECT_EQ(text(), std::string(R"({"days":{"2026-01-01":{"counts":{},"push_answer_buckets":)") +
                        kZeros + R"(,"reconnect_buckets":)" + kZeros +
                        R"(,"sent":true},"2026-01-02":{"counts":{"terminal_opened":1},)" +
                        R"("push_answer_buckets":)" + kZeros + R"(,"reconnect_buckets":)" + kZeros +
                        R"(,"sent":false}}})");
}

TEST_F(UsageTest, TheFileIsReadOnceAndThenOnlyWritten) {
  store_->count_event("terminal_opened");
  test::put_file(path(), "{}");  // changed by hand while the daemon runs
  store_->count_event("terminal_opened");
  EXPECT_EQ(open()->snapshot().days.at("2026-01-02").counts.at("terminal_opened"), 2u);
}

TEST_F(UsageTest, AFailedWriteKeepsTheCountsInMemory) {
  test::put_folder_in_place_of(path());
  store_->count_event("terminal_opened");
  store_->count_event("terminal_opened");
  EXPECT_EQ(store_->snapshot().days.at("2026-01-02").counts.at("terminal_opened"), 2u);
}

TEST(UsageDaemonStore, CountsIntoTheDataFolder) {
  test::TempHome home;
  test::ScopedEnv on("QUARLO_USAGE_REPORT", std::nullopt);
  reset_usage_store();
  record_usage_event("quick_approve_used");
  const std::string file = home.data_dir() + "/usage.json";
  EXPECT_EQ(test::file_mode(home.data_dir()), 0700u);
  EXPECT_EQ(test::file_mode(file), 0600u);
  const auto store = parse_usage_store(test::file_text(file));
  ASSERT_TRUE(store) << store.error();
  ASSERT_EQ(store->days.size(), 1u);
  EXPECT_EQ(store->days.begin()->second.counts.at("quick_approve_used"), 1u);
  reset_usage_store();
}

}  // namespace
}  // namespace quarlo
