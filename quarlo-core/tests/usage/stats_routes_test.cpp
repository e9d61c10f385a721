// Session statistics through a real daemon: the records the session routes,
// the output hub and the start-up make in stats.json, and GET /stats for
// paired phones (written into device-keys.json, signing their requests).
#include "usage/stats_routes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "foundation/run_dir.h"
#include "session_backend/launch.h"
#include "session_backend/size_pins.h"
#include "support/fake_host.h"
#include "support/phone_daemon.h"
#include "support/settings_env.h"
#include "usage/stats.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::HttpReply;
using test::PairedPhone;

using test::kHistoryReader;
using test::kListedNoHistory;
using test::kListedReader;
using test::kNoHistory;

class StatsThroughTheDaemon : public testing::Test {
 protected:
  StatsThroughTheDaemon() : d_({kHistoryReader, kNoHistory, kListedReader, kListedNoHistory}) {}

  std::string stats_text() const { return test::file_text(d_.data_file("stats.json")); }
  Json stats_json() const { return Json::parse(stats_text()); }
  // The time text of the route's session-create entry: the record's createdAt.
  std::string created_at(const std::string& id) {
    for (const auto& e : d_.audit_entries(AuditKind::kSessionCreate))
      if (e.session == id) return e.ts;
    ADD_FAILURE() << "no session-create entry for " << id;
    return "";
  }
  // Runs a socket client scenario to its end.
  void client(const std::string& scenario, const std::string& session,
              std::vector<std::string> extra = {}) {
    auto r = test::run_process(d_.ws_client(scenario, kHistoryReader, session, std::move(extra)), {}, "",
                               120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  test::SettingsEnv env_;
  test::TempDir files_;
  test::PhoneDaemon d_;
};

TEST_F(StatsThroughTheDaemon, AnAdminStartAndEnd) {
  d_.start();
  ASSERT_EQ(d_.start_session("s1").status, 201);
  EXPECT_EQ(stats_text(), R"([{"id":"s1","agent":"shell","createdAt":")" + created_at("s1") +
                              R"(","inputEvents":0,"attentionCount":0}])");

  // A viewer makes the output hub, which reports the exit too.
  const std::string attached = files_.file("attached");
  std::jthread viewer([&] { client("watch_exit", "s1", {"--signal", attached}); });
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(attached); }, 60s));
  auto ended = d_.admin("DELETE", "/admin/sessions/s1");
  viewer.join();  // it saw the exit
  ASSERT_EQ(ended.status, 200) << ended.body;

  auto kills = d_.audit_entries(AuditKind::kSessionKill);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(stats_text(), R"([{"id":"s1","agent":"shell","createdAt":")" + created_at("s1") +
                              R"(","exitedAt":")" + kills[0].ts +
                              R"(","endReason":"killed","endedBy":"token","inputEvents":0,)"
                              R"("attentionCount":0}])");
  EXPECT_TRUE(d_.audit_entries(AuditKind::kSessionEnd).empty());
}

TEST_F(StatsThroughTheDaemon, APhoneEndingASessionIsItsEnder) {
  d_.start();
  ASSERT_EQ(d_.start_session("s1").status, 201);
  auto ended = d_.phone(kHistoryReader, "DELETE", "/sessions/s1");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(stats_json()[0]["endedBy"], kHistoryReader.id);
  EXPECT_EQ(stats_json()[0]["endReason"], "killed");
}

TEST_F(StatsThroughTheDaemon, ASessionThatExitsByItselfEndsOnceAsExited) {
  d_.start();
  ASSERT_EQ(d_.start_session("s1").status, 201);
  client("exit", "s1");
  std::vector<AuditEntry> ends;
  EXPECT_TRUE(test::wait_until([&] {
    ends = d_.audit_entries(AuditKind::kSessionEnd);
    return !ends.empty();
  }));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].actor, "session");
  EXPECT_EQ(ends[0].role, "system");
  EXPECT_EQ(ends[0].session, "s1");
  EXPECT_EQ(ends[0].detail, (Json{{"reason", "exited"}}));
  const Json r = stats_json()[0];
  EXPECT_EQ(r["endReason"], "exited");
  EXPECT_FALSE(r.contains("endedBy"));
  EXPECT_EQ(r["exitedAt"], ends[0].ts);
  EXPECT_EQ(r["inputEvents"], 1) << "the exit was typed";
}

TEST_F(StatsThroughTheDaemon, RecordsOfSessionsThatEndedWhileStoppedCloseAtTheNextStart) {
  d_.start();
  ASSERT_EQ(d_.start_session("s1").status, 201);
  ASSERT_EQ(d_.start_session("s2").status, 201);
  ASSERT_EQ(d_.daemon().stop(SIGTERM, 10s), 0);
  {
    test::ScopedEnv home("HOME", d_.home());
    ASSERT_TRUE(kill_session(size_pins(), "s2"));
  }

  {
    // A host that never answers: nothing is known to have ended.
    test::ScopedEnv home("HOME", d_.home());
    auto run_dir = prepare_run_dir(*run_dir_env(), "ghost");
    ASSERT_TRUE(run_dir) << run_dir.error();
    test::FakeHost silent(session_socket_path(*run_dir, "ghost"), "ghost");
    silent.go_silent();
    d_.start();
    for (const auto& r : stats_json()) EXPECT_FALSE(r.contains("exitedAt")) << r.dump();
    EXPECT_TRUE(d_.audit_entries(AuditKind::kSessionEnd).empty());
    ASSERT_EQ(d_.daemon().stop(SIGTERM, 10s), 0);
  }

  d_.start();
  const Json records = stats_json();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].contains("exitedAt")) << "s1 still runs";
  EXPECT_EQ(records[1]["endReason"], "while-stopped");
  auto ends = d_.audit_entries(AuditKind::kSessionEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].session, "s2");
  EXPECT_EQ(ends[0].detail, (Json{{"reason", "while-stopped"}}));
  EXPECT_EQ(records[1]["exitedAt"], ends[0].ts);
}

TEST_F(StatsThroughTheDaemon, GetStats) {
  d_.start();
  auto empty = d_.phone(kHistoryReader, "GET", "/stats");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(empty.body, R"({"sessions":[],"totals":{"sessions":0,"liveSessions":0,"runtimeMs":0,"byAgent":{}}})");

  ASSERT_EQ(d_.start_session("s1").status, 201);
  ASSERT_EQ(d_.start_session("s2").status, 201);
  ASSERT_EQ(d_.admin("DELETE", "/admin/sessions/s2").status, 200);
  auto first = Json::parse(d_.phone(kHistoryReader, "GET", "/stats").body);
  EXPECT_EQ(first["totals"]["sessions"], 2);
  EXPECT_EQ(first["totals"]["liveSessions"], 1);
  EXPECT_FALSE(first["sessions"][0].contains("exitedAt"));
  EXPECT_FALSE(first["sessions"][0].contains("endReason"));
  EXPECT_FALSE(first["sessions"][0].contains("endedBy"));
  EXPECT_EQ(first["sessions"][1]["endReason"], "killed");
  EXPECT_EQ(first["sessions"][1]["endedBy"], "token");
  EXPECT_TRUE(first["totals"]["byAgent"].contains("shell"));
  // The open record's run time grows (whole seconds in its time texts).
  const auto runtime = first["totals"]["runtimeMs"].get<std::uint64_t>();
  std::uint64_t later = runtime;
  EXPECT_TRUE(test::wait_until(
      [&] {
        later = Json::parse(d_.phone(kHistoryReader, "GET", "/stats").body)["totals"]["runtimeMs"]
                    .get<std::uint64_t>();
        return later > runtime;
      },
      10s));
}

TEST_F(StatsThroughTheDaemon, GetStatsRefusals) {
  d_.start();
  const std::string history = R"({"error":"role: reading history not permitted"})";
  const std::string session = R"({"error":"role: session not permitted"})";
  for (const auto& [phone, body] :
       std::vector<std::pair<const PairedPhone*, std::string>>{{&kListedReader, session},
                                                               {&kNoHistory, history},
                                                               {&kListedNoHistory, history}}) {
    auto r = d_.phone(*phone, "GET", "/stats");
    EXPECT_EQ(r.status, 403) << phone->id;
    EXPECT_EQ(r.body, body) << phone->id;
  }
  EXPECT_EQ(d_.phone(kHistoryReader, "GET", "/stats").status, 200);
  test::HttpCall c{.method = "GET", .target = "/stats"};
  c.headers = {{"Authorization", "Bearer " + d_.daemon().admin_token()}};
  auto token = test::http_call(d_.daemon().port(), c);
  EXPECT_EQ(token.status, 401);
  EXPECT_EQ(token.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(test::http_get(d_.daemon().port(), "/stats").status, 401);
}

}  // namespace
}  // namespace quarlo
