// The daily usage report against a fake cloud on loopback, with the wall
// clock on 2026-03-10: what is pruned and sent, in which order and form,
// what each answer does to the days, the switch turned off mid-pass, and
// the task's stop while a request is in flight.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "lib/civil_days.h"
#include "lib/json_record.h"
#include "lib/stop_signal.h"
#include "lib/version.h"
#include "server/app_state.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/fake_time.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"
#include "usage/usage.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReportPath = "/api/usage/daily";

std::int64_t noon_ms(int y, int m, int d) {
  return days_from_civil(y, m, d) * 86'400'000 + 12 * 3'600'000;
}

UsageDay day_with(std::uint64_t terminal_opened, bool sent = false) {
  UsageDay d;
  if (terminal_opened) d.counts["terminal_opened"] = terminal_opened;
  d.sent = sent;
  return d;
}

std::string day_of(const std::string& body) {
  auto j = json::parse_strict(body);
  return j && j->is_object() && j->contains("day") ? (*j)["day"].get<std::string>() : "?";
}

class UsageReport : public testing::Test {
 protected:
  UsageReport() { time_.set_wall_ms(noon_ms(2026, 3, 10)); }

  std::string path() const { return home_.data_dir() + "/usage.json"; }
  void put_days(const std::map<std::string, UsageDay>& days) {
    UsageStoreData s;
    for (const auto& [name, d] : days) s.days.emplace(name, d);
    test::put_file(path(), usage_store_text(s));
  }
  void link() {
    ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://elsewhere.invalid","token":"tok"})"));
  }
  void point_at(const std::string& origin) { origin_.emplace("QUARLO_TEST_CLOUD_ORIGIN", origin); }
  std::unique_ptr<UsageStore> open() {
    return std::make_unique<UsageStore>(path(), UsageClocks{[this] { return time_.wall_ms(); }, {}});
  }
  std::set<std::string> sent_days(UsageStore& store) {
    std::set<std::string> out;
    for (const auto& [name, d] : store.snapshot().days)
      if (d.sent) out.insert(name);
    return out;
  }
  std::vector<std::string> reported(const test::FakeCloud& cloud) {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) out.push_back(r.method + " " + r.target + " " + day_of(r.body));
    return out;
  }
  std::string post(const std::string& day) { return std::string("POST ") + kReportPath + " " + day; }

  test::TempHome home_;
  test::FakeTime time_;
  test::ScopedEnv switch_{"QUARLO_USAGE_REPORT", std::nullopt};
  std::optional<test::ScopedEnv> origin_;
  StopSignal stop_;
};

TEST_F(UsageReport, NothingIsPrunedOrSentWhileNotLinked) {
  test::FakeCloud cloud;
  point_at(cloud.origin());
  put_days({{"2026-02-01", day_with(1)}, {"2026-03-09", day_with(2)}});
  const std::string before = test::file_text(path());
  auto store = open();
  usage_report_pass(*store, stop_);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(store->snapshot().days.size(), 2u);
  EXPECT_EQ(test::file_text(path()), before);
}

TEST_F(UsageReport, OldDaysGoFirstThenEachFinishedUnsentDayIsSentInOrder) {
  // The pruned file must be on disk before the first request arrives.
  std::optional<std::string> file_at_first_request;
  test::ScriptedHttpServer cloud([&](const test::ScriptedRequest&, int fd) {
    if (!file_at_first_request) file_at_first_request = test::file_text(path());
    test::write_all(fd, test::http_answer(200, {}, "{}"));
  });
  point_at("http://127.0.0.1:" + std::to_string(cloud.port()));
  link();
  put_days({{"2026-03-03", day_with(1)},
            {"2026-03-04", day_with(1)},
            {"2026-03-07", day_with(5, true)},
            {"2026-03-08", day_with(0)},
            {"2026-03-09", day_with(3)},
            {"2026-03-10", day_with(4)}});
  auto store = open();
  usage_report_pass(*store, stop_);

  const auto requests = cloud.requests();
  std::vector<std::string> days;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kReportPath);
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("x-machine-hash"));
    days.push_back(day_of(r.body));
  }
  EXPECT_EQ(days, (std::vector<std::string>{"2026-03-04", "2026-03-08", "2026-03-09"}));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body,
            std::string(R"({"day":"2026-03-09","version":")") + kVersion +
                R"(","counts":{"feedback_sent":0,"preview_opened":0,"quick_approve_used":0,)"
                R"("relay_reconnects":0,"terminal_opened":3},)"
                R"("push_answer_buckets":[0,0,0,0,0,0,0,0],"reconnect_buckets":[0,0,0,0,0,0,0,0]})");
  ASSERT_TRUE(file_at_first_request);
  auto pruned = parse_usage_store(*file_at_first_request);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_FALSE(pruned->days.contains("2026-03-03"));
  EXPECT_TRUE(pruned->days.contains("2026-03-04"));  // today minus 6 stays

  EXPECT_EQ(sent_days(*open()),
            (std::set<std::string>{"2026-03-04", "2026-03-07", "2026-03-08", "2026-03-09"}));
}

TEST_F(UsageReport, OnlyTheFiveKnownCountsAndTheBucketsAreSent) {
  test::FakeCloud cloud;
  cloud.script("POST", kReportPath, {{.status = 200}});
  point_at(cloud.origin());
  link();
  UsageDay d;
  d.counts = {{"feedback_sent", 1}, {"made_up", 9}, {"relay_reconnects", 2}};
  d.push_answer_buckets = {1, 2, 3, 4, 5, 6, 7, 8};
  d.reconnect_buckets = {0, 2, 0, 0, 0, 0, 0, 0};
  put_days({{"2026-03-09", d}});
  auto store = open();
  usage_report_pass(*store, stop_);
  const auto requests = cloud.requests(std::string("POST"), kReportPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            std::string(R"({"day":"2026-03-09","version":")") + kVersion +
                R"(","counts":{"feedback_sent":1,"preview_opened":0,"quick_approve_used":0,)"
                R"("relay_reconnects":2,"terminal_opened":0},)"
                R"("push_answer_buckets":[1,2,3,4,5,6,7,8],"reconnect_buckets":[0,2,0,0,0,0,0,0]})");
}

TEST_F(UsageReport, WhatEachAnswerDoesToTheDays) {
  const std::vector<std::string> three = {"2026-03-07", "2026-03-08", "2026-03-09"};
  const struct {
    const char* what;
    std::vector<int> statuses;  // answer per request; empty: nothing listens
    std::size_t requests;
    std::set<std::string> sent;
  } cases[] = {
      {"200", {200}, 3, {three.begin(), three.end()}},
      {"204", {204}, 3, {three.begin(), three.end()}},
      {"400", {400}, 3, {three.begin(), three.end()}},
      {"401 to the first", {401}, 1, {}},
      {"500 to the second", {200, 500, 200}, 3, {"2026-03-07", "2026-03-09"}},
      {"404", {404}, 3, {}},
      {"no listener", {}, 0, {}},
  };
  link();
  for (const auto& c : cases) {
    put_days({{three[0], day_with(1)}, {three[1], day_with(1)}, {three[2], day_with(1)}});
    test::FakeCloud cloud;
    std::vector<test::FakeCloudAnswer> answers;
    for (int s : c.statuses) answers.push_back({.status = s, .body = ""});
    if (!answers.empty()) cloud.script("POST", kReportPath, answers);
    point_at(c.statuses.empty() ? "http://127.0.0.1:" + std::to_string(test::free_loopback_port())
                                : cloud.origin());
    auto store = open();
    usage_report_pass(*store, stop_);
    EXPECT_EQ(cloud.requests().size(), c.requests) << c.what;
    EXPECT_EQ(sent_days(*store), c.sent) << c.what;
    EXPECT_EQ(sent_days(*open()), c.sent) << c.what << ": in the file";
  }
}

TEST_F(UsageReport, ARefusedTokenLeavesEveryDayForTheNextPass) {
  test::FakeCloud cloud;
  cloud.script("POST", kReportPath, {{.status = 401, .body = ""}});
  point_at(cloud.origin());
  link();
  put_days({{"2026-03-07", day_with(1)}, {"2026-03-08", day_with(1)}, {"2026-03-09", day_with(1)}});
  auto store = open();
  usage_report_pass(*store, stop_);
  cloud.script("POST", kReportPath, {{.status = 200}});
  usage_report_pass(*store, stop_);
  EXPECT_EQ(reported(cloud), (std::vector<std::string>{post("2026-03-07"), post("2026-03-07"),
                                                       post("2026-03-08"), post("2026-03-09")}));
  EXPECT_EQ(sent_days(*store).size(), 3u);
}

TEST_F(UsageReport, TheSwitchTurnedOffDuringARequestEndsThePassBeforeTheNext) {
  test::ScriptedHttpServer* server = nullptr;
  test::ScriptedHttpServer cloud([&](const test::ScriptedRequest&, int fd) {
    if (server->hold(fd)) test::write_all(fd, test::http_answer(200, {}, "{}"));
  });
  server = &cloud;
  point_at("http://127.0.0.1:" + std::to_string(cloud.port()));
  link();
  put_days({{"2026-03-08", day_with(1)}, {"2026-03-09", day_with(1)}});
  auto store = open();
  std::jthread pass([&] { usage_report_pass(*store, stop_); });
  test::OnExit free_pass([&] { cloud.release(); });
  ASSERT_TRUE(test::wait_until([&] { return cloud.active() == 1; }));
  {
    test::ScopedEnv off("QUARLO_USAGE_REPORT", "false");
    cloud.release();
    pass.join();
  }
  EXPECT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(sent_days(*store), (std::set<std::string>{"2026-03-08"}));
}

TEST_F(UsageReport, TheTaskPassesAtOnceWithNoDelayAndItsStopAbandonsARequest) {
  std::atomic<bool> client_closed{false};
  test::ScriptedHttpServer* server = nullptr;
  test::ScriptedHttpServer cloud([&](const test::ScriptedRequest&, int fd) {
    // Held until the client gives up; the test never releases it.
    if (!server->hold(fd)) client_closed = true;
  });
  server = &cloud;
  point_at("http://127.0.0.1:" + std::to_string(cloud.port()));
  link();
  put_days({{"2026-03-08", day_with(1)}, {"2026-03-09", day_with(1)}});
  auto store = open();
  auto state = std::make_shared<AppState>("tok", DeviceTable{});
  UsageReportOptions options;
  options.first_delay = 0ms;
  options.monotonic = time_.monotonic();
  options.store = store.get();
  std::jthread task([&] { usage_report_task(state, options); });
  test::OnExit stop_task([&] { state->shutdown.set(); });
  ASSERT_TRUE(test::wait_until([&] { return cloud.requests().size() == 1; }));
  state->shutdown.set();
  // Well inside the request's own 20 s limit: the stop, not the limit, ends it.
  EXPECT_TRUE(test::wait_until([&] { return client_closed.load(); }, 10s));
  task.join();
  EXPECT_EQ(cloud.requests().size(), 1u);
  EXPECT_TRUE(sent_days(*store).empty());
}

// A real test-build daemon, linked and pointed at the fake cloud, with two
// finished unsent days: the first request comes a minute after the start,
// the accepted day is marked in the file, and a stop while the cloud holds
// the next answer does not wait for it.
class UsageReportSlow : public UsageReport {};

TEST_F(UsageReportSlow, TheDaemonReportsAMinuteAfterItsStartAndStopsMidRequest) {
  test::FakeCloud cloud;
  cloud.script("POST", kReportPath, {{.status = 200}, {.hold = true}});
  link();
  const std::string today = usage_day_text(static_cast<std::int64_t>(unix_ms_now()));
  const std::string older = usage_day_before(today, 2), yesterday = usage_day_before(today, 1);
  put_days({{older, day_with(1)}, {yesterday, day_with(2)}});

  // Taken before the daemon starts, so no start-up time can make the
  // minute look shorter than it was.
  const auto started = std::chrono::steady_clock::now();
  test::DaemonProcess d(home_.path(), {.env = {{"QUARLO_TEST_CLOUD_ORIGIN", cloud.origin()},
                                               {"QUARLO_USAGE_REPORT", std::nullopt}}});
  ASSERT_TRUE(cloud.wait_for_requests(2, 120s)) << d.err();
  const auto requests = cloud.requests();
  const auto first_after = requests[0].at - started;
  EXPECT_GE(first_after, 60s) << "the first request came too early";
  // Loose on this side: a loaded machine delays the request, never advances it.
  EXPECT_LE(first_after, 90s) << "the first request came too late";
  EXPECT_EQ(day_of(requests[0].body), older);
  EXPECT_EQ(day_of(requests[1].body), yesterday);
  EXPECT_TRUE(test::wait_until([&] {
    auto store = parse_usage_store(test::file_text(path()));
    return store && store->days.contains(older) && store->days.at(older).sent;
  }));

  // The second answer is held: the stop must not wait for it (the
  // request's own limit is 20 s).
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_TRUE(d.wait_out("quarlo stopped", 15s)) << d.out();
  EXPECT_EQ(d.wait_exit(5s), 0);
  auto store = parse_usage_store(test::file_text(path()));
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(store->days.at(yesterday).sent);
}

}  // namespace
}  // namespace quarlo
