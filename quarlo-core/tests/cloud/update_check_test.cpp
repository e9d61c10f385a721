// The update check against a fake update server on loopback.
#include "cloud/update_check.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "lib/cloud_http.h"
#include "lib/stop_signal.h"
#include "lib/version.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 204;
  std::string body;
};

// Answers in order, the last one again and again; every request recorded.
class FakeUpdateServer {
 public:
  explicit FakeUpdateServer(std::vector<Answer> answers)
      : answers_(answers.begin(), answers.end()),
        server_([this](const test::ScriptedRequest&, int fd) {
          Answer a;
          {
            std::lock_guard lock(mu_);
            a = answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
          }
          test::write_all(fd, test::http_answer(a.status, {{"Content-Type", "application/json"}}, a.body));
        }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<test::ScriptedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
  test::ScriptedHttpServer server_;
};

std::string manifest(const std::string& version) {
  return R"({"version":")" + version +
         R"(","url":"https://127.0.0.1:1/a.tar.gz","signature":"sig","notes":"one\ntwo"})";
}

std::string path_for(const std::string& version) {
  return "/api/updates/linux-headless/" + update_architecture() + "/" + version;
}

std::string today() { return utc_day_text(std::chrono::system_clock::now()); }

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  std::uint16_t port;
  {
    test::ScriptedHttpServer s([](const test::ScriptedRequest&, int) {});
    port = s.port();
  }
  return port;
}

TEST(UpdateCheck, FirstCheckOfTheDayIsMarkedAndRecordedEvenOnAnError) {
  test::TempHome home;
  FakeUpdateServer server({{503, "busy"}, {204, ""}});
  const auto day_file = update_check_day_path();
  auto client = update_http_client("1.0.0");

  auto first = fetch_manifest(server.base(), client, "1.0.0", day_file, 5s);
  EXPECT_EQ(first.kind, CheckResult::Kind::kFailed);
  EXPECT_EQ(first.reason, "the update server answered 503");
  EXPECT_EQ(test::file_text(day_file), today() + "\n");
  EXPECT_EQ(test::file_mode(day_file) & 0777, 0600u);

  auto second = fetch_manifest(server.base(), client, "1.0.0", day_file, 5s);
  EXPECT_EQ(second.kind, CheckResult::Kind::kUpToDate);
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{path_for("1.0.0") + "?first=1", path_for("1.0.0")}));
  for (const auto& r : server.requests())
    EXPECT_EQ(r.header("User-Agent"), "quarlo/1.0.0 (linux-" + update_architecture() + ")");
}

TEST(UpdateCheck, DayFileWithBlanksCountsAndAFailedConnectionLeavesItAlone) {
  test::TempHome home;
  const auto day_file = update_check_day_path();
  auto client = update_http_client("1.0.0");

  // No answer at all: nothing recorded, so the next check is still the first.
  auto refused = fetch_manifest("http://127.0.0.1:" + std::to_string(closed_port()), client,
                                "1.0.0", day_file, 5s);
  EXPECT_EQ(refused.reason, "could not connect to the update server");
  EXPECT_EQ(test::file_text(day_file), "(missing)");

  test::put_file(day_file, "2024-05-01   ");
  FakeUpdateServer server({{204, ""}});
  (void)fetch_manifest(server.base(), client, "1.0.0", day_file, 5s);
  EXPECT_EQ(test::file_text(day_file), today() + "\n");
  test::put_file(day_file, today() + "   \n");
  (void)fetch_manifest(server.base(), client, "1.0.0", day_file, 5s);
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{path_for("1.0.0") + "?first=1", path_for("1.0.0")}));
  EXPECT_EQ(test::file_text(day_file), today() + "   \n");
}

TEST(UpdateCheck, WhatAnAnswerMeans) {
  test::TempHome home;
  struct Case {
    std::string what, running;
    Answer answer;
    CheckResult::Kind kind;
    std::string reason_or_version;
  };
  using K = CheckResult::Kind;
  const std::vector<Case> cases = {
      {"204", "1.0.0", {204, ""}, K::kUpToDate, ""},
      {"greater", "1.0.0", {200, manifest("9.0.0")}, K::kAvailable, "9.0.0"},
      {"equal", "9.0.0", {200, manifest("9.0.0")}, K::kUpToDate, ""},
      {"lower", "9.1.0", {200, manifest("9.0.0")}, K::kUpToDate, ""},
      {"pre-release of the next patch", "1.4.0", {200, manifest("1.4.1-beta")}, K::kAvailable,
       "1.4.1-beta"},
      {"latest", "1.0.0", {200, manifest("latest")}, K::kFailed,
       "the update server offered an unreadable version"},
      {"running version unreadable", "dev", {200, manifest("9.0.0")}, K::kFailed,
       "the update server offered an unreadable version"},
      {"not JSON", "1.0.0", {200, "<html>"}, K::kFailed,
       "the update server's answer was not understood"},
      {"no url", "1.0.0", {200, R"({"version":"9.0.0","signature":"s"})"}, K::kFailed,
       "the update server's answer was not understood"},
      {"version twice", "1.0.0",
       {200, R"({"version":"9.0.0","version":"9.0.1","url":"u","signature":"s"})"}, K::kFailed,
       "the update server's answer was not understood"},
      {"503", "1.0.0", {503, "busy"}, K::kFailed, "the update server answered 503"},
      {"404", "1.0.0", {404, ""}, K::kFailed, "the update server answered 404"},
  };
  for (const auto& c : cases) {
    FakeUpdateServer server({c.answer});
    auto r = fetch_manifest(server.base(), update_http_client(c.running), c.running,
                            update_check_day_path(), 5s);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    if (c.kind == K::kFailed) {
      EXPECT_EQ(r.reason, c.reason_or_version) << c.what;
    }
    if (c.kind == K::kAvailable) {
      EXPECT_EQ(r.manifest.version, c.reason_or_version) << c.what;
      EXPECT_EQ(r.manifest.notes, "one\ntwo") << c.what;
    }
  }
}

TEST(UpdateCheck, EachTransportFailureHasItsReason) {
  test::TempHome home;
  auto client = update_http_client("1.0.0");
  auto reason = [&](const std::string& base, std::chrono::milliseconds timeout = 5s) {
    return fetch_manifest(base, client, "1.0.0", update_check_day_path(), timeout).reason;
  };
  EXPECT_EQ(reason("http://127.0.0.1:" + std::to_string(closed_port())),
            "could not connect to the update server");

  test::ScriptedHttpServer closes([](const test::ScriptedRequest&, int) {});
  EXPECT_EQ(reason("http://127.0.0.1:" + std::to_string(closes.port())),
            "the connection to the update server broke off");

  // TLS spoken to a plain HTTP server.
  test::ScriptedHttpServer plain([](const test::ScriptedRequest&, int fd) {
    test::write_all(fd, test::http_answer(204, {}, ""));
  });
  EXPECT_EQ(reason("https://127.0.0.1:" + std::to_string(plain.port())),
            "the secure connection to the update server failed — check this computer's date and "
            "time");

  test::ScriptedHttpServer* silent_ptr = nullptr;
  test::ScriptedHttpServer silent([&](const test::ScriptedRequest&, int fd) { silent_ptr->hold(fd); });
  silent_ptr = &silent;
  EXPECT_EQ(reason("http://127.0.0.1:" + std::to_string(silent.port()), 300ms),
            "the update server did not answer in time");
  silent.release();

  {
    // Only the proxy is ever connected to: the named host is never looked up here.
    test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_EQ(reason("http://updates.quarlo.invalid"),
              "could not reach the update server through the proxy this computer is set to use");
    // Loopback never goes through a proxy.
    FakeUpdateServer direct({{204, ""}});
    EXPECT_EQ(fetch_manifest(direct.base(), client, "1.0.0", update_check_day_path(), 5s).kind,
              CheckResult::Kind::kUpToDate);
  }
}

TEST(UpdateCheck, LibcurlCodesMapInTheOrderOfTheReasons) {
  // Codes as libcurl numbers them: 5 proxy name, 6 host name, 7 connect,
  // 28 time-out, 35 TLS handshake, 60 peer verification, 52 empty reply,
  // 56 receive failure.
  struct Case {
    int code;
    bool proxy;
    HttpFailureKind kind;
  };
  const Case cases[] = {
      {5, false, HttpFailureKind::kProxy},          {6, false, HttpFailureKind::kNameResolution},
      {6, true, HttpFailureKind::kProxy},           {7, false, HttpFailureKind::kConnect},
      {7, true, HttpFailureKind::kProxy},           {28, false, HttpFailureKind::kTimeout},
      {35, false, HttpFailureKind::kSecureConnection},
      {60, false, HttpFailureKind::kSecureConnection},
      {52, false, HttpFailureKind::kBrokeOff},      {56, false, HttpFailureKind::kBrokeOff},
  };
  for (const auto& c : cases) EXPECT_EQ(http_failure_kind(c.code, c.proxy), c.kind) << c.code;
}

TEST(UpdateCheck, RetriesFollowFailuresOnly) {
  test::TempHome home;
  auto client = update_http_client("1.0.0");
  std::vector<std::chrono::milliseconds> waited;
  auto wait = [&](std::chrono::milliseconds d) {
    waited.push_back(d);
    return true;
  };
  const std::vector<std::chrono::milliseconds> delays{1ms, 2ms, 3ms};
  {
    FakeUpdateServer server({{503, ""}});
    auto r = check_with_retries(server.base(), client, "1.0.0", update_check_day_path(), 5s,
                                delays, wait);
    EXPECT_EQ(r.reason, "the update server answered 503");
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(waited, delays);
  }
  waited.clear();
  {
    FakeUpdateServer server({{503, ""}, {200, manifest("9.0.0")}, {503, ""}});
    auto r = check_with_retries(server.base(), client, "1.0.0", update_check_day_path(), 5s,
                                delays, wait);
    EXPECT_EQ(r.kind, CheckResult::Kind::kAvailable);
    EXPECT_EQ(server.requests().size(), 2u);
  }
  {
    FakeUpdateServer server({{503, ""}});
    auto r = check_with_retries(server.base(), client, "1.0.0", update_check_day_path(), 5s,
                                delays, [](std::chrono::milliseconds) { return false; });
    EXPECT_EQ(r.kind, CheckResult::Kind::kFailed);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(UpdateCheck, NoticeTexts) {
  CheckResult up{CheckResult::Kind::kUpToDate, {}, {}};
  CheckResult failed{CheckResult::Kind::kFailed, {}, "the update server answered 503"};
  CheckResult available{CheckResult::Kind::kAvailable, {"9.0.0", "u", "s", std::nullopt}, {}};
  EXPECT_EQ(update_notice_text(up, "1.0.0"), "quarlo 1.0.0 is up to date.");
  EXPECT_EQ(update_notice_text(failed, "1.0.0"),
            "quarlo 1.0.0: could not check for updates (the update server answered 503).");
  EXPECT_EQ(update_notice_text(available, "1.0.0"),
            "A new version of quarlo is available: 9.0.0 (this is 1.0.0). Run `quarlo update` to "
            "install it.");
}

TEST(UpdateCheck, DaemonCheckLogsOneLine) {
  test::TempHome home;
  const DaemonUpdateCheckOptions quick{5s, {1ms, 1ms, 1ms}};
  StopSignal running;
  {
    FakeUpdateServer server({{503, ""}});
    test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", server.base());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    daemon_update_check(running, quick);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("quarlo ") + kVersion +
                  ": could not check for updates (the update server answered 503).\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(server.requests().size(), 4u);
  }
  {
    FakeUpdateServer server({{200, manifest("9.0.0")}});
    test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", server.base());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    daemon_update_check(running, quick);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("A new version of quarlo is available: 9.0.0 (this is ") + kVersion +
                  "). Run `quarlo update` to install it.\n");
  }
  struct Switch {
    std::optional<std::string> value;
    bool checks;
  };
  const Switch switches[] = {{std::nullopt, true}, {"0", true}, {"", true},   {"   ", true},
                             {"1", false},         {"yes", false}, {"00", false}, {" 0", false}};
  for (const auto& s : switches) {
    FakeUpdateServer server({{204, ""}});
    test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", server.base());
    test::ScopedEnv off("QUARLO_NO_UPDATE_CHECK", s.value);
    testing::internal::CaptureStdout();
    daemon_update_check(running, quick);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.requests().size(), s.checks ? 1u : 0u) << s.value.value_or("(unset)");
    EXPECT_EQ(out.empty(), !s.checks) << s.value.value_or("(unset)");
  }
}

TEST(UpdateCheck, ShutdownCutsTheWaitShort) {
  test::TempHome home;
  FakeUpdateServer server({{503, ""}});
  test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", server.base());
  StopSignal stopping;
  stopping.set();
  testing::internal::CaptureStdout();
  daemon_update_check(stopping, {5s, {std::chrono::hours(1)}});
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quarlo
