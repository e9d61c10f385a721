// The audit routes against a real daemon: the administrator lists, reads
// and deletes days; paired phones (written into device-keys.json, signing
// their requests) read them as their history permission and session list
// allow. A day of five entries is written by this process's audit writer
// into the daemon's data folder before it starts.
#include "usage/audit_routes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "foundation/audit_upkeep.h"
#include "foundation/home.h"
#include "lib/lines.h"
#include "support/phone_daemon.h"
#include "support/settings_env.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::HttpReply;
using test::PairedPhone;

constexpr const char* kDay = "2026-03-01";

using test::kHistoryReader;
using test::kListedNoHistory;
using test::kListedReader;
using test::kNoHistory;

class AuditRoutes : public testing::Test {
 protected:
  AuditRoutes() : d_({kHistoryReader, kNoHistory, kListedReader, kListedNoHistory}) {
    // Five entries of one day: sessions s1, s2, s1, none, s2.
    test::ScopedEnv home("HOME", d_.home());
    const std::optional<std::string> sessions[] = {"s1", "s2", "s1", std::nullopt, "s2"};
    for (int i = 0; i < 5; ++i) {
      const std::string ts = std::string(kDay) + "T10:00:0" + std::to_string(i + 1) + "Z";
      record_audit_event("reader", "full", AuditKind::kSessionCreate, sessions[i], Json{{"i", i}},
                         ts);
    }
    audit_log().forget_day(kDay);
  }
  // Days stay whatever their age, unless a test says otherwise.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUARLO_AUDIT_DAYS", "0");
    d_.start({.env = std::move(env)});
  }
  static Json body(const HttpReply& r) { return Json::parse(r.body); }
  static std::vector<std::uint64_t> seqs(const Json& b) {
    std::vector<std::uint64_t> out;
    for (const auto& e : b["entries"]) out.push_back(e.value("seq", std::uint64_t{0}));
    return out;
  }
  static std::string today() { return now_iso8601().substr(0, 10); }

  test::SettingsEnv env_;
  test::PhoneDaemon d_;
};

TEST_F(AuditRoutes, TheAdministratorListsDayFilesOnlyNewestFirst) {
  test::put_file(d_.data_file("audit/2026-02-01.jsonl"), "");
  test::put_file(d_.data_file("audit/2026-3-01.jsonl"), "{\"seq\":1}\n");
  start();
  auto r = d_.admin("GET", "/admin/audit");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json days = body(r)["days"];
  std::vector<std::string> got = days.get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend())) << r.body;
  EXPECT_NE(std::find(got.begin(), got.end(), kDay), got.end()) << r.body;
  EXPECT_NE(std::find(got.begin(), got.end(), "2026-02-01"), got.end()) << r.body;
  EXPECT_EQ(std::find(got.begin(), got.end(), "2026-3-01"), got.end()) << r.body;
  EXPECT_EQ(body(d_.admin("GET", "/admin/audit/2026-3-01"))["total"], 0);
}

TEST_F(AuditRoutes, AFileThatIsNotADayIsNeverPruned) {
  test::put_file(d_.data_file("audit/2026-3-01.jsonl"), "");
  start({{"QUARLO_AUDIT_DAYS", "1"}});
  EXPECT_EQ(test::file_text(d_.data_file(std::string("audit/") + kDay + ".jsonl")), "(missing)");
  EXPECT_EQ(test::file_text(d_.data_file("audit/2026-3-01.jsonl")), "");
}

TEST_F(AuditRoutes, WhatFindsNoDayAnswersAnEmptyDay) {
  start();
  for (const char* target : {"/admin/audit/latest", "/admin/audit/2026-02-30"}) {
    auto r = d_.admin("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("content-type"), "application/json") << target;
    EXPECT_EQ(r.body,
              R"({"entries":[],"integrity":{"unreadable":0,"missing":0,"repeated":0},)"
              R"("timezone":"UTC","total":0,"truncated":false})")
        << target;
  }
}

TEST_F(AuditRoutes, LimitAndSessionOfADay) {
  start();
  struct Case {
    std::string query;
    std::vector<std::uint64_t> seqs;
    int total;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 4, 5}, 5, false},       {"?limit=0", {}, 5, true},
      {"?limit=2", {4, 5}, 5, true},         {"?limit=%2B5", {1, 2, 3, 4, 5}, 5, false},
      {"?session=s1", {1, 3}, 2, false},     {"?session=s1&limit=1", {3}, 2, true},
      {"?session=s9&limit=0", {}, 0, false}, {"?other=1&limit=1", {5}, 5, true},
  };
  for (const auto& c : cases) {
    auto r = d_.admin("GET", std::string("/admin/audit/") + kDay + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    const Json b = body(r);
    EXPECT_EQ(seqs(b), c.seqs) << c.query;
    EXPECT_EQ(b["total"], c.total) << c.query;
    EXPECT_EQ(b["truncated"], c.truncated) << c.query;
    EXPECT_EQ(b["integrity"], (Json{{"unreadable", 0}, {"missing", 0}, {"repeated", 0}}))
        << c.query;
  }
  // Entries as stored: `session` and `seq` only when present, in this order.
  auto r = d_.admin("GET", std::string("/admin/audit/") + kDay + "?limit=2");
  EXPECT_NE(r.body.find(R"({"ts":"2026-03-01T10:00:04Z","actor":"reader","role":"full",)"
                        R"("kind":"session-create","detail":{"i":3},"seq":4})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"({"ts":"2026-03-01T10:00:05Z","actor":"reader","role":"full",)"
                        R"("kind":"session-create","session":"s2","detail":{"i":4},"seq":5})"),
            std::string::npos)
      << r.body;
}

TEST_F(AuditRoutes, ABadQueryIsRefusedBeforeTheCallerIsLookedAt) {
  start();
  for (const char* query : {"?limit=-1", "?limit=1&limit=2", "?session=a&session=b", "?limit=x"}) {
    for (const char* path : {"/admin/audit/2026-03-01", "/audit/2026-03-01"}) {
      auto r = test::http_get(d_.daemon().port(), std::string(path) + query);  // no credentials
      EXPECT_EQ(r.status, 400) << path << query;
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
      EXPECT_TRUE(r.header("content-type").value_or("").starts_with("text/plain")) << path;
    }
  }
}

TEST_F(AuditRoutes, DeletingADayOnceAndItsEntry) {
  start();
  auto first = d_.admin("DELETE", std::string("/admin/audit/") + kDay);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true})");
  EXPECT_EQ(d_.admin("DELETE", std::string("/admin/audit/") + kDay).body, R"({"ok":false})");
  auto deletes = d_.audit_entries(AuditKind::kAuditDelete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].actor, "token");
  EXPECT_EQ(deletes[0].role, "full");
  EXPECT_EQ(deletes[0].session, std::nullopt);
  EXPECT_EQ(deletes[0].detail, (Json{{"day", kDay}}));
  EXPECT_EQ(deletes[0].ts.substr(0, 10), today());

  // Today's file deleted: its next entry (this deletion's) numbers from 1.
  EXPECT_EQ(d_.admin("DELETE", "/admin/audit/" + today()).body, R"({"ok":true})");
  auto r = d_.admin("GET", "/admin/audit/" + today());
  const Json b = body(r);
  EXPECT_EQ(seqs(b), (std::vector<std::uint64_t>{1})) << r.body;
  EXPECT_EQ(b["integrity"]["missing"], 0) << r.body;
}

TEST_F(AuditRoutes, ADeletePathThatIsNotADayTouchesNothing) {
  start();
  const std::string token = test::file_text(d_.data_file("token"));
  for (const char* target : {"/admin/audit/..%2Ftoken", "/admin/audit/..%2F..%2F.quarlo%2Ftoken",
                             "/admin/audit/latest"}) {
    auto r = d_.admin("DELETE", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, R"({"ok":false})") << target;
  }
  EXPECT_EQ(test::file_text(d_.data_file("token")), token);
  EXPECT_TRUE(d_.audit_entries(AuditKind::kAuditDelete).empty());
}

TEST_F(AuditRoutes, LinesCutOffTodaysFileAreMissingUntilTheDaemonRestarts) {
  for (int i = 1; i <= 5; ++i)
    test::put_file(d_.data_file("audit/2026-01-0" + std::to_string(i) + ".jsonl"), "");
  start();
  // Five entries today, one per deletion.
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(d_.admin("DELETE", "/admin/audit/2026-01-0" + std::to_string(i)).body,
              R"({"ok":true})");
  const std::string file = d_.data_file("audit/" + today() + ".jsonl");
  auto lines = collect_lines(test::file_text(file));
  ASSERT_GE(lines.size(), 5u);
  std::string kept;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) kept += lines[i] + "\n";
  test::put_file(file, kept);
  auto cut = body(d_.admin("GET", "/admin/audit/" + today()));
  EXPECT_EQ(cut["integrity"]["missing"], 2) << cut.dump();
  EXPECT_TRUE(d_.daemon().wait_err("failed verification \u2014 0 unreadable, 2 missing, 0 repeated"));

  ASSERT_EQ(d_.daemon().stop(SIGTERM, 10s), 0);
  start();
  auto later = body(d_.admin("GET", "/admin/audit/" + today()));
  EXPECT_EQ(later["integrity"]["missing"], 0) << later.dump();
}

TEST_F(AuditRoutes, PhonesReadAsTheirPermissionAndSessionListAllow) {
  start();
  ASSERT_EQ(d_.start_session("s1").status, 201);
  const std::string day = std::string("/audit/") + kDay;
  const std::string history = R"({"error":"role: reading history not permitted"})";
  const std::string session = R"({"error":"role: session not permitted"})";
  struct Case {
    const PairedPhone* phone;
    std::string target;
    int status;
    std::string body;  // empty: 200 with the checks below
  };
  const std::vector<Case> refusals = {
      {&kNoHistory, "/audit", 403, history},
      {&kNoHistory, day, 403, history},
      {&kListedNoHistory, day + "?session=s1", 403, history},
      {&kListedReader, "/audit", 403, session},
      {&kListedReader, day, 403, session},
      {&kListedReader, day + "?session=s2", 403, session},
  };
  for (const auto& c : refusals) {
    auto r = d_.phone(*c.phone, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.phone->id << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.phone->id << " " << c.target;
  }

  auto days = d_.phone(kHistoryReader, "GET", "/audit");
  ASSERT_EQ(days.status, 200) << days.body;
  EXPECT_TRUE(body(days).contains("days"));

  auto whole = d_.phone(kHistoryReader, "GET", day);
  ASSERT_EQ(whole.status, 200) << whole.body;
  Json b = body(whole);
  EXPECT_EQ(seqs(b), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  std::vector<std::string> members;
  for (auto it = b.begin(); it != b.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"entries", "total", "truncated"}));

  // An unlimited reader's session is not tested against any pin.
  EXPECT_EQ(seqs(body(d_.phone(kHistoryReader, "GET", day + "?session=s2"))),
            (std::vector<std::uint64_t>{2, 5}));
  auto own = d_.phone(kListedReader, "GET", day + "?session=s1");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(seqs(body(own)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(body(own)["total"], 2);

  // The admin token is no phone's credential.
  for (const std::string& target : {std::string("/audit"), day}) {
    test::HttpCall c{.method = "GET", .target = target};
    c.headers = {{"Authorization", "Bearer " + d_.daemon().admin_token()}};
    auto r = test::http_call(d_.daemon().port(), c);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})") << target;
  }
}

}  // namespace
}  // namespace quarlo
