// Typed input summed into `stdin` audit entries: bursts per typist and
// session, closed when 60 s old, when idle for 10 s, by a session's end, a
// connection's end or the daemon's stop; on a clock that moves only when
// the test says so, then through a real daemon typed into by a real
// session socket client.
#include "usage/audit_input.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "foundation/audit.h"
#include "support/audit_entries.h"
#include "support/fake_time.h"
#include "support/phone_daemon.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

class AuditInputTest : public testing::Test {
 protected:
  test::TempHome home_;
  test::SettingsEnv env_;
  test::FakeTime time_;
  PendingInputTable table_{time_.monotonic()};

  static std::vector<AuditEntry> stdin_entries() { return test::audit_entries_of(AuditKind::kStdin); }
};

TEST_F(AuditInputTest, KeysEveryFiveSecondsMakeOneEntryClosedByTheKeyAtSixtySeconds) {
  std::uint64_t sum = 0;
  for (int i = 0; i < 12; ++i) {  // 0 s .. 55 s
    const std::string at = i == 0 ? "2026-03-01T10:00:00Z" : "2026-03-01T10:00:59Z";
    table_.note_input_for_audit("phone-1", "operate", "s1", i + 1, at);
    sum += i + 1;
    table_.flush_idle_input_audit();  // a tick: never idle for 10 s, at most 55 s old
    time_.advance(5s);
  }
  EXPECT_TRUE(stdin_entries().empty());
  table_.note_input_for_audit("phone-1", "operate", "s1", 100, "2026-03-01T10:01:00Z");  // 60 s
  sum += 100;
  auto entries = stdin_entries();
  ASSERT_EQ(entries.size(), 1u);
  const AuditEntry& e = entries[0];
  EXPECT_EQ(e.actor, "phone-1");
  EXPECT_EQ(e.role, "operate");
  EXPECT_EQ(e.session, "s1");
  EXPECT_EQ(e.ts, "2026-03-01T10:00:00Z") << "the first key's time";
  EXPECT_TRUE(json::same_value(e.detail, Json{{"bytes", sum}}));
  EXPECT_EQ(table_.size(), 0u) << "the next key opens a new burst";
}

TEST_F(AuditInputTest, AKeyEveryThirtySecondsIsOneEntryEachWrittenTenToFifteenSecondsLater) {
  // Ticks every 5 s; keys at 2 s, 32 s and 62 s, between ticks as a phone
  // would type.
  std::vector<int> keys = {2, 32, 62};
  std::vector<int> written;
  std::size_t seen = 0;
  for (int t = 0; t <= 90; ++t) {
    if (std::find(keys.begin(), keys.end(), t) != keys.end())
      table_.note_input_for_audit("phone-1", "full", "s1", 1, "2026-03-01T10:00:00Z");
    if (t % 5 == 0) table_.flush_idle_input_audit();
    if (auto n = stdin_entries().size(); n > seen) {
      seen = n;
      written.push_back(t);
    }
    time_.advance(1s);
  }
  ASSERT_EQ(written.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_GE(written[i] - keys[i], 10) << i;
    EXPECT_LE(written[i] - keys[i], 15) << i;
  }
}

TEST_F(AuditInputTest, TheIdleFlushNeedsMoreThanNineWholeSecondsSinceTheLastKey) {
  table_.note_input_for_audit("phone-1", "full", "s1", 4, "2026-03-01T10:00:00Z");
  time_.advance(3s);
  table_.note_input_for_audit("phone-1", "full", "s1", 2, "2026-03-01T10:00:03Z");
  time_.advance(9s + 999ms);
  table_.flush_idle_input_audit();
  EXPECT_EQ(table_.size(), 1u) << "9.999 s is 9 whole seconds";
  time_.advance(1ms);
  table_.flush_idle_input_audit();
  EXPECT_EQ(table_.size(), 0u);
  auto entries = stdin_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(json::same_value(entries[0].detail, Json{{"bytes", 6}}));
}

TEST_F(AuditInputTest, BurstsAreKeptApartByTypistAndBySession) {
  table_.note_input_for_audit("phone-1", "full", "s1", 1, "2026-03-01T10:00:00Z");
  table_.note_input_for_audit("phone-2", "view", "s1", 2, "2026-03-01T10:00:00Z");
  table_.note_input_for_audit("phone-1", "full", "s2", 3, "2026-03-01T10:00:00Z");
  // A later key's role and time do not change an open burst.
  table_.note_input_for_audit("phone-1", "operate", "s1", 4, "2026-03-01T10:00:09Z");
  EXPECT_EQ(table_.size(), 3u);
  table_.flush_pending_input_audit();
  auto entries = stdin_entries();
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, std::string> got;  // actor/session: role and detail
  for (const auto& e : entries) got[e.actor + "/" + *e.session] = e.role + " " + e.detail.dump();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"phone-1/s1", "full {\"bytes\":5}"},
                                                      {"phone-2/s1", "view {\"bytes\":2}"},
                                                      {"phone-1/s2", "full {\"bytes\":3}"}}));
}

TEST_F(AuditInputTest, NothingIsCountedWhileAuditIsOff) {
  test::ScopedEnv off("QUARLO_AUDIT", "off");
  table_.note_input_for_audit("phone-1", "full", "s1", 1, "2026-03-01T10:00:00Z");
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(AuditInputTest, ABurstAcrossMidnightLandsInTheDayOfItsFirstKey) {
  table_.note_input_for_audit("phone-1", "full", "s1", 1, "2026-03-01T23:59:50Z");
  time_.advance(8s);
  table_.note_input_for_audit("phone-1", "full", "s1", 1, "2026-03-01T23:59:58Z");
  time_.advance(20s);  // written after midnight
  table_.flush_idle_input_audit();
  auto text = test::file_text(audit_dir() + "/2026-03-01.jsonl");
  EXPECT_NE(text, "(missing)");
  EXPECT_EQ(test::file_text(audit_dir() + "/2026-03-02.jsonl"), "(missing)");
  auto entries = stdin_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ts, "2026-03-01T23:59:50Z");
}

TEST_F(AuditInputTest, SessionAndActorFlushesTakeTheirBurstsOnly) {
  for (auto actor : {"phone-1", "phone-2"})
    for (auto session : {"s1", "s2"})
      table_.note_input_for_audit(actor, "full", session, 1, "2026-03-01T10:00:00Z");
  table_.flush_session_input_audit("s1");
  EXPECT_FALSE(table_.peek("phone-1", "s1"));
  EXPECT_FALSE(table_.peek("phone-2", "s1"));
  EXPECT_EQ(table_.size(), 2u);
  table_.flush_actor_input_audit("phone-2");
  EXPECT_FALSE(table_.peek("phone-2", "s2"));
  ASSERT_TRUE(table_.peek("phone-1", "s2"));
  EXPECT_EQ(stdin_entries().size(), 3u);
  table_.flush_pending_input_audit();
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(stdin_entries().size(), 4u);
}

TEST_F(AuditInputTest, ManyTypistsAtOnceLoseNoByte) {
  std::vector<std::thread> typists;
  for (int t = 0; t < 8; ++t)
    typists.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i)
        table_.note_input_for_audit("phone-" + std::to_string(t % 2), "full",
                                    "s" + std::to_string(t % 4), 3, "2026-03-01T10:00:00Z");
    });
  for (auto& t : typists) t.join();
  EXPECT_EQ(table_.size(), 4u);
  table_.flush_pending_input_audit();
  std::uint64_t total = 0;
  for (const auto& e : stdin_entries()) total += e.detail["bytes"].get<std::uint64_t>();
  EXPECT_EQ(total, 8u * 500u * 3u);
}

// ---- through a real daemon and the session socket ----

const test::PairedPhone kTypist{"typist", 41, {}};

class TypedInputThroughTheDaemon : public testing::Test {
 protected:
  TypedInputThroughTheDaemon() : d_({kTypist}) {}
  ~TypedInputThroughTheDaemon() override {
    test::put_file(release_, "");
    if (client_.joinable()) client_.join();
  }

  // Starts the daemon and a session, then a client that types "ls" and
  // Enter into it and stays attached; returns once the daemon took the keys.
  void type_and_hold() {
    d_.start();
    ASSERT_EQ(d_.start_session("s1").status, 201);
    auto argv = d_.ws_client("type", kTypist, "s1",
                             {"--then", "hold", "--signal", typed_, "--release", release_});
    client_ = std::thread([this, argv] { result_ = test::run_process(argv, {}, "", 120s); });
    ASSERT_TRUE(test::wait_until([this] { return std::filesystem::exists(typed_); }, 60s))
        << result_.out << result_.err;
  }
  void check_entry(const std::vector<AuditEntry>& typed) {
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].actor, kTypist.id);
    EXPECT_EQ(typed[0].role, "full");
    EXPECT_EQ(typed[0].session, "s1");
    EXPECT_EQ(typed[0].detail, (Json{{"bytes", 3}}));
  }

  test::SettingsEnv env_;
  test::TempDir files_;
  test::PhoneDaemon d_;
  std::string typed_ = files_.file("typed");
  std::string release_ = files_.file("release");
  std::thread client_;
  test::ProcessResult result_;
};

TEST_F(TypedInputThroughTheDaemon, AnIdleBurstIsWrittenByTheRetentionTask) {
  type_and_hold();
  std::vector<AuditEntry> typed;
  // Between 10 and 15 s after the last key; the connection stays open.
  EXPECT_TRUE(test::wait_until(
      [&] {
        typed = d_.audit_entries(AuditKind::kStdin);
        return !typed.empty();
      },
      60s));
  EXPECT_FALSE(std::filesystem::exists(release_)) << "written while the client is attached";
  check_entry(typed);
}

TEST_F(TypedInputThroughTheDaemon, TheDaemonsStopWritesThePendingBurst) {
  type_and_hold();
  EXPECT_EQ(d_.daemon().stop(SIGTERM, 20s), 0);
  EXPECT_NE(d_.daemon().out().find("quarlo stopped\n"), std::string::npos) << d_.daemon().out();
  check_entry(d_.audit_entries(AuditKind::kStdin));
}

}  // namespace
}  // namespace quarlo
