// The audit retention task on a clock that moves only when the test says
// so: its first pass at once, idle bursts and the key-reset entry on every
// pass, the prune once a day of running time has passed, the flush at
// shutdown. A pass is observed through what it writes, never by sleeping.
#include "usage/audit_retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "foundation/audit_upkeep.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "lib/stop_signal.h"
#include "platform/platform_uuid.h"
#include "support/audit_entries.h"
#include "support/fake_time.h"
#include "support/settings_env.h"
#include "support/test_support.h"
#include "usage/audit_input.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

class AuditRetentionTest : public testing::Test {
 protected:
  ~AuditRetentionTest() override { stop(); }

  void start(std::chrono::milliseconds tick) {
    AuditRetentionOptions o;
    o.tick = tick;
    // Counting the task's clock reads tells when it has taken its mark.
    o.clock = [this] {
      ++clock_reads_;
      return time_.mono();
    };
    o.input = &table_;
    loop_ = std::thread([this, o] { audit_retention_loop(shutdown_, o); });
    // The mark and the first pass's reading.
    ASSERT_TRUE(test::wait_until([this] { return clock_reads_ >= 2; }));
  }
  void stop() {
    shutdown_.set();
    if (loop_.joinable()) loop_.join();
  }
  void type(const std::string& session) {
    // Today, so the burst's day file is never one the prune removes.
    table_.note_input_for_audit("phone-1", "full", session, 1, now_iso8601());
  }
  static std::size_t stdin_count() { return test::audit_entries_of(AuditKind::kStdin).size(); }
  static std::string day_file(const std::string& day) {
    return audit_dir() + "/" + day + ".jsonl";
  }

  test::TempHome home_;
  test::SettingsEnv env_;
  test::FakeTime time_;
  PendingInputTable table_{time_.monotonic()};
  StopSignal shutdown_;
  std::thread loop_;
  std::atomic<int> clock_reads_{0};
};

TEST_F(AuditRetentionTest, TheFirstPassRunsAtOnce) {
  (void)take_key_reset_flag();
  const bool can_reset = platform_uuid().has_value();
  if (can_reset) {
    // A data folder from another computer: its store key is replaced and flagged.
    ASSERT_TRUE(SecretStore(std::string("another-computer-0001")).load_store_key());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_store_key());
    testing::internal::GetCapturedStderr();
  }
  type("s1");
  time_.advance(10s);  // idle
  start(1h);           // a tick that never comes during the test
  EXPECT_TRUE(test::wait_until([] { return stdin_count() == 1; }));
  if (can_reset) {
    EXPECT_TRUE(test::wait_until(
        [] { return test::audit_entries_of(AuditKind::kKeyReset).size() == 1; }));
  }
  stop();
  EXPECT_EQ(stdin_count(), 1u);
}

TEST_F(AuditRetentionTest, APruneRunsOnlyAfterADayOfRunningTimeAndPrintsNothing) {
  test::ScopedEnv keep("QUARLO_AUDIT_DAYS", "30");
  record_audit_event("system", "system", AuditKind::kSessionCreate, std::nullopt, Json::object(),
                     "2020-01-01T00:00:00Z");
  ASSERT_TRUE(std::filesystem::exists(day_file("2020-01-01")));
  testing::internal::CaptureStdout();
  start(50ms);

  // 86399.5 s after the start: 86399 whole seconds, not due. The idle burst
  // shows that a pass ran meanwhile.
  time_.advance(86380s);
  type("s1");
  time_.advance(19s + 500ms);
  EXPECT_TRUE(test::wait_until([] { return stdin_count() == 1; }));
  EXPECT_TRUE(std::filesystem::exists(day_file("2020-01-01")));
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kAuditPrune).empty());

  time_.advance(11s);  // more than 86399 whole seconds
  EXPECT_TRUE(test::wait_until([] { return !std::filesystem::exists(day_file("2020-01-01")); }));
  stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "") << "only the start-up prune names the removed days";
  auto prunes = test::audit_entries_of(AuditKind::kAuditPrune);
  ASSERT_EQ(prunes.size(), 1u);
  EXPECT_TRUE(json::same_value(prunes[0].detail,
                               Json{{"days", Json::array({"2020-01-01"})}, {"keepDays", 30}}));
}

TEST_F(AuditRetentionTest, WithAuditOffDaysArePrunedUnrecorded) {
  test::ScopedEnv off("QUARLO_AUDIT", "off");
  test::put_file(day_file("2020-01-01"), "");
  start(50ms);
  time_.advance(86401s);
  EXPECT_TRUE(test::wait_until([] { return !std::filesystem::exists(day_file("2020-01-01")); }));
  stop();
  EXPECT_TRUE(test::all_audit_entries().empty());
}

TEST_F(AuditRetentionTest, TheShutdownWritesEveryPendingBurstAndEndsTheTask) {
  start(50ms);
  type("s1");
  type("s2");  // neither idle nor old
  stop();      // returns once the task has ended
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(stdin_count(), 2u);
}

}  // namespace
}  // namespace quarlo
