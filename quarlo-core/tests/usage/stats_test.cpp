// Session statistics on their own instance, with a data folder of the test
// and a clock that moves only when the test says so: the file as written,
// the ends and who made them, the cap, the input throttle, damaged files,
// the summary and the time texts; and a writer killed mid-write.
#include "usage/stats.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "foundation/audit.h"
#include "lib/json_record.h"
#include "support/audit_entries.h"
#include "support/fake_time.h"
#include "support/settings_env.h"
#include "support/test_support.h"
#include "usage/audit_input.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kT0 = "2026-03-01T10:00:00Z";
constexpr const char* kT1 = "2026-03-01T10:05:00Z";

class StatsTest : public testing::Test {
 protected:
  std::string path() const { return home_.data_dir() + "/stats.json"; }
  std::string text() const { return test::file_text(path()); }
  // A fresh instance over the same file, as a restarted daemon sees it.
  std::unique_ptr<SessionStats> reopen() {
    return std::make_unique<SessionStats>(path(), time_.monotonic(), &input_);
  }
  static std::vector<AuditEntry> ends() { return test::audit_entries_of(AuditKind::kSessionEnd); }

  test::TempHome home_;
  test::SettingsEnv env_;
  test::FakeTime time_;
  PendingInputTable input_{time_.monotonic()};
  std::unique_ptr<SessionStats> stats_ = reopen();
};

TEST_F(StatsTest, AStartWritesTheRecordCompactlyWithoutAbsentMembers) {
  stats_->stats_record_session_start("s1", "shell", kT0);
  EXPECT_EQ(text(), R"([{"id":"s1","agent":"shell","createdAt":"2026-03-01T10:00:00Z",)"
                    R"("inputEvents":0,"attentionCount":0}])");
  EXPECT_EQ(test::file_mode(path()), 0600u);
}

TEST_F(StatsTest, AUserEndIsKilledWithItsCallerAndWritesNoSessionEnd) {
  stats_->stats_record_session_start("s1", "shell", kT0);
  stats_->mark_session_ending("s1");
  stats_->note_session_exited("s1", kT1);  // the hub, while the route ends it
  EXPECT_EQ(stats_->records()[0].exitedAt, std::nullopt);
  stats_->note_session_killed("s1", "phone-1", kT1);
  stats_->note_session_exited("s1", kT1);  // the hub, after the route
  EXPECT_EQ(text(), R"([{"id":"s1","agent":"shell","createdAt":"2026-03-01T10:00:00Z",)"
                    R"("exitedAt":"2026-03-01T10:05:00Z","endReason":"killed","endedBy":"phone-1",)"
                    R"("inputEvents":0,"attentionCount":0}])");
  EXPECT_TRUE(ends().empty());
}

TEST_F(StatsTest, AnExitEndsTheRecordOnceWithOneSessionEnd) {
  stats_->stats_record_session_start("s1", "claude", kT0);
  input_.note_input_for_audit("phone-1", "full", "s1", 5, kT0);
  stats_->note_session_exited("s1", kT1);  // the hub
  stats_->note_session_exited("s1", "2026-03-01T10:06:00Z");  // the watcher
  auto r = stats_->records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exitedAt, kT1);
  EXPECT_EQ(r[0].endReason, "exited");
  EXPECT_EQ(r[0].endedBy, std::nullopt);
  auto e = ends();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].actor, "session");
  EXPECT_EQ(e[0].role, "system");
  EXPECT_EQ(e[0].session, "s1");
  EXPECT_EQ(e[0].ts, kT1);
  EXPECT_EQ(e[0].detail, (Json{{"reason", "exited"}}));
  // The session's typed input went into the log first.
  auto all = test::all_audit_entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, AuditKind::kStdin);
  EXPECT_EQ(all[1].kind, AuditKind::kSessionEnd);
}

TEST_F(StatsTest, AFailedEndUnmarksTheSessionSoItsExitCounts) {
  stats_->stats_record_session_start("s1", "shell", kT0);
  stats_->mark_session_ending("s1");
  stats_->unmark_session_ending("s1");
  stats_->note_session_exited("s1", kT1);
  EXPECT_EQ(stats_->records()[0].endReason, "exited");
}

TEST_F(StatsTest, TheNewestOpenRecordOfAReusedIdIsTheOneThatEnds) {
  stats_->stats_record_session_start("s1", "shell", kT0);
  stats_->note_session_killed("s1", "token", kT0);
  stats_->stats_record_session_start("s1", "claude", kT1);
  stats_->stats_record_session_start("s1", "codex", kT1);
  EXPECT_TRUE(stats_->record_session_end("s1", kT1, "exited"));
  auto r = stats_->records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].endReason, "killed");
  EXPECT_FALSE(r[1].exitedAt);
  EXPECT_EQ(r[2].endReason, "exited");
  EXPECT_FALSE(stats_->record_session_end("nope", kT1, "exited"));
}

TEST_F(StatsTest, TheCapFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {"+20", 20}, {"20", 20}, {"0", 0},     {"20x", 500},
      {"-1", 500}, {" 20", 500}, {"", 500},  {std::nullopt, 500},
      {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", 500},
  };
  for (const auto& c : cases) {
    test::ScopedEnv v("QUARLO_STATS_MAX", c.value);
    EXPECT_EQ(stats_max(), c.cap) << c.value.value_or("(unset)");
  }
}

TEST_F(StatsTest, TheCapDropsTheOldestEvenWhileOpen) {
  test::ScopedEnv cap("QUARLO_STATS_MAX", "+20");
  for (int i = 0; i < 25; ++i) stats_->stats_record_session_start("s" + std::to_string(i), "shell", kT0);
  auto r = stats_->records();
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(r.front().id, "s5");
  EXPECT_EQ(r.back().id, "s24");
  ASSERT_EQ(json::parse_strict(text())->size(), 20u);
  // A dropped session's end finds no record.
  stats_->note_session_exited("s0", kT1);
  EXPECT_TRUE(ends().empty());
}

TEST_F(StatsTest, ACapOfZeroLeavesAnEmptyList) {
  test::ScopedEnv cap("QUARLO_STATS_MAX", "0");
  for (const char* id : {"a", "b"}) {
    stats_->stats_record_session_start(id, "shell", kT0);
    EXPECT_EQ(text(), "[]");
  }
}

TEST_F(StatsTest, InputCountsAtMostOncePerMinute) {
  struct Case {
    int last_second;
    std::uint64_t counted;
  };
  for (const Case& c : {Case{179, 3}, Case{180, 4}}) {
    test::TempHome home;
    test::FakeTime time;
    SessionStats stats(home.data_dir() + "/stats.json", time.monotonic(), &input_);
    stats.stats_record_session_start("s1", "shell", kT0);
    for (int t = 0; t <= c.last_second; ++t) {
      stats.stats_note_input("s1");
      time.advance(1s);
    }
    EXPECT_EQ(stats.records()[0].inputEvents, c.counted) << c.last_second;
  }
}

TEST_F(StatsTest, InputWithoutAnOpenRecordCountsNothingAndAnEndResetsTheThrottle) {
  stats_->stats_note_input("s1");  // no record yet
  stats_->stats_record_session_start("s1", "shell", kT0);
  stats_->stats_note_input("s1");  // within the minute of the first
  EXPECT_EQ(stats_->records()[0].inputEvents, 0u);
  time_.advance(60s);
  stats_->stats_note_input("s1");
  EXPECT_EQ(stats_->records()[0].inputEvents, 1u);
  stats_->note_session_killed("s1", "token", kT1);
  stats_->stats_record_session_start("s1", "shell", kT1);
  stats_->stats_note_input("s1");  // at once: the end dropped the throttle entry
  EXPECT_EQ(stats_->records()[1].inputEvents, 1u);
}

TEST_F(StatsTest, AFileThatDoesNotReadIsCopiedAsideAndCountsAsEmpty) {
  const std::string good =
      R"({"id":"old","agent":"shell","createdAt":"2026-01-01T00:00:00Z","inputEvents":1,"attentionCount":0})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a record without attentionCount",
       R"([{"id":"x","agent":"shell","createdAt":"2026-01-01T00:00:00Z","inputEvents":1}])"},
      {"an id given twice",
       R"([{"id":"x","id":"y","agent":"","createdAt":"c","inputEvents":1,"attentionCount":0}])"},
      {"not JSON", "[{\"id\":"},
      {"a fraction", R"([{"id":"x","agent":"","createdAt":"c","inputEvents":1.0,"attentionCount":0}])"},
      {"a negative count", R"([{"id":"x","agent":"","createdAt":"c","inputEvents":-1,"attentionCount":0}])"},
      {"a record as an array", R"([["x","shell","c",null,null,null,1,0]])"},
      {"an object", "{}"},
      {"a wrong type", "[" + good + R"(,{"id":5,"agent":"","createdAt":"c","inputEvents":1,"attentionCount":0}])"},
  };
  for (const auto& [what, content] : cases) {
    std::filesystem::remove_all(home_.data_dir());
    test::put_file(path(), content);
    auto stats = reopen();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(stats->records().empty()) << what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("stats: " + path() + " is damaged (")) << what << ": " << err;
    EXPECT_NE(err.find("; kept a copy at "), std::string::npos) << what << ": " << err;
    auto copies = test::damaged_copies(path());
    ASSERT_EQ(copies.size(), 1u) << what;
    EXPECT_EQ(copies[0], content) << what;
    stats->stats_record_session_start("new", "shell", kT0);
    ASSERT_EQ(stats->records().size(), 1u) << what;
    EXPECT_EQ(json::parse_strict(text())->size(), 1u) << what;
  }
}

TEST_F(StatsTest, AMissingFileIsAnEmptyListWithoutALine) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(stats_->records().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StatsTest, RecordsReadInAnyFormAreWrittenBackInTableOrder) {
  test::put_file(path(), R"([{"attentionCount":2,"inputEvents":7,"exitedAt":null,"endReason":null,)"
                         R"("endedBy":null,"createdAt":"2026-01-01T00:00:00Z","agent":"","id":"a",)"
                         R"("future":{"x":1}}])");
  stats_->stats_record_session_start("b", "shell", kT0);
  EXPECT_EQ(text(), R"([{"id":"a","agent":"","createdAt":"2026-01-01T00:00:00Z","inputEvents":7,)"
                    R"("attentionCount":2},{"id":"b","agent":"shell","createdAt":"2026-03-01T10:00:00Z",)"
                    R"("inputEvents":0,"attentionCount":0}])");
  EXPECT_TRUE(test::damaged_copies(path()).empty());
}

TEST_F(StatsTest, TheFileIsReadOnceAndThenOnlyWritten) {
  stats_->stats_record_session_start("a", "shell", kT0);
  test::put_file(path(), "[]");  // changed by hand while the daemon runs
  stats_->stats_record_session_start("b", "shell", kT0);
  EXPECT_EQ(json::parse_strict(text())->size(), 2u);
}

TEST_F(StatsTest, ClosingRecordsOfSessionsThatEndedWhileStopped) {
  stats_->stats_record_session_start("live", "shell", kT0);
  stats_->stats_record_session_start("gone", "shell", kT0);
  stats_->stats_record_session_start("done", "shell", kT0);
  stats_->note_session_killed("done", "token", kT0);
  stats_->close_records_of_ended_sessions({"live", "other"}, kT1);
  auto r = stats_->records();
  EXPECT_FALSE(r[0].exitedAt);
  EXPECT_EQ(r[1].endReason, "while-stopped");
  EXPECT_EQ(r[1].exitedAt, kT1);
  EXPECT_EQ(r[2].endReason, "killed");
  auto e = ends();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].session, "gone");
  EXPECT_EQ(e[0].detail, (Json{{"reason", "while-stopped"}}));
}

TEST_F(StatsTest, TheSummary) {
  const std::int64_t created = *stat_time_ms(kT0);
  test::put_file(path(),
                 R"([{"id":"open","agent":"claude","createdAt":"2026-03-01T10:00:00Z","inputEvents":0,"attentionCount":0},)"
                 R"({"id":"blank","agent":"","createdAt":"2026-03-01T10:00:00Z","exitedAt":"2026-03-01T10:00:30Z","endReason":"exited","inputEvents":0,"attentionCount":0},)"
                 R"({"id":"vague","agent":"claude","createdAt":"yesterday","exitedAt":"2026-03-01T10:00:30Z","endReason":"exited","inputEvents":0,"attentionCount":0},)"
                 R"({"id":"backwards","agent":"","createdAt":"2026-03-01T10:00:00Z","exitedAt":"2026-03-01T09:00:00Z","endReason":"killed","endedBy":"token","inputEvents":0,"attentionCount":0}])");
  auto s = stats_->stats_summary(created + 120000);
  EXPECT_EQ(s.sessions.size(), 4u);
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.liveSessions, 1u);
  EXPECT_EQ(s.runtimeMs, 120000u + 30000u);
  EXPECT_EQ(s.byAgent.size(), 2u);
  EXPECT_EQ(s.byAgent["claude"].sessions, 2u);
  EXPECT_EQ(s.byAgent["claude"].runtimeMs, 120000u);
  EXPECT_EQ(s.byAgent["unknown"].sessions, 2u);
  EXPECT_EQ(s.byAgent["unknown"].runtimeMs, 30000u);
  auto later = stats_->stats_summary(created + 180000);
  EXPECT_EQ(later.byAgent["claude"].runtimeMs, 180000u);
  // A clock before the start gives no negative time.
  EXPECT_EQ(stats_->stats_summary(0).byAgent["claude"].runtimeMs, 0u);
}

TEST(StatTimeMs, FixedPositionsWithoutRangeChecks) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:00Z", 1767225600000},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-13-40T00:00:00Z", 1802131200000},
      {"2026/01/01 00:00:01 ", 1767225601000},  // separators are not looked at
      {"2026-01-01T00:00:00Z and more", 1767225600000},
      {"2026-+1-01T00:00:00Z", 1767225600000},
      {"2026-01-01T00:00:00", std::nullopt},  // 19 bytes
      {"2026-0a-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:-:00Z!", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stat_time_ms(c.text), c.ms) << c.text;
  EXPECT_EQ(stat_time_ms("1969-12-31T23:59:59Z"), -1000);
}

// The file is replaced whole: a writer killed at any moment leaves the last
// complete list, never half of one.
TEST_F(StatsTest, AWriterKilledAtRandomMomentsLeavesACompleteList) {
  {
    std::string list = "[";
    for (int i = 0; i < 500; ++i) {
      if (i) list += ",";
      list += R"({"id":"s)" + std::to_string(i) +
              R"(","agent":"shell","createdAt":"2026-03-01T10:00:00Z","inputEvents":0,"attentionCount":0})";
    }
    test::put_file(path(), list + "]");
  }
  std::mt19937 random(12345);
  for (int round = 0; round < 50; ++round) {
    const std::string ready = home_.path() + "/ready-" + std::to_string(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SessionStats stats(path());
      stats.stats_record_session_start("first", "shell", kT0);  // loads, writes 500
      test::put_file(ready, "");
      for (int i = 0;; ++i) stats.stats_record_session_start("n" + std::to_string(i), "shell", kT0);
    }
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }));
    // A random moment within a few writes.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto list = json::parse_strict(text());
    ASSERT_TRUE(list) << "round " << round << ": " << list.error();
    ASSERT_TRUE(list->is_array());
    EXPECT_EQ(list->size(), 500u) << round;
  }
}

}  // namespace
}  // namespace quarlo
