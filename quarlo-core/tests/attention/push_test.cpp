// Push delivery, the push log and webhooks, against a fake cloud and a
// webhook receiver on loopback: what is sent, to whom, what is logged and
// what the cloud's answers change.
#include "attention/push.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "attention/push_log.h"
#include "attention/push_tokens.h"
#include "attention/webhook.h"
#include "foundation/cloud_link.h"
#include "foundation/cloud_notices.h"
#include "foundation/host.h"
#include "foundation/secret_store.h"
#include "lib/blocking_pool.h"
#include "lib/files.h"
#include "lib/stop_signal.h"
#include "server/app_state.h"
#include "support/fake_time.h"
#include "support/recording_http_server.h"
#include "support/settings_env.h"
#include "support/test_support.h"
#include "usage/push_times.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

const std::regex kTs(R"("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");

// The log's lines with their times blanked.
std::vector<std::string> log_lines(const std::string& path = push_log_path()) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(std::regex_replace(line, kTs, R"("ts":"T")"));
  return out;
}

AttentionEvent needs_input(std::string sid = "s1") {
  return AttentionEvent{sid, sid + " needs you", "Do you want to proceed?", "0123456789abcdef",
                        AttentionKind::kNeedsInput, PromptKind::kMenuYes};
}
AttentionEvent exited(std::string sid = "s1") {
  return AttentionEvent{sid, sid + " exited", "session ended", std::nullopt, AttentionKind::kExit,
                        std::nullopt};
}

// ---- the push log ----

TEST(PushLog, OneCompactLineInKeyOrder) {
  test::TempHome home;
  append_push_log("done", "s1", push_outcome::kSuppressed, 0, std::nullopt);
  append_push_log("needs_input", "s2", push_outcome::kSent, 3, 2);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                R"({"devices":0,"kind":"done","outcome":"suppressed","session":"s1","ts":"T"})",
                R"({"delivered":2,"devices":3,"kind":"needs_input","outcome":"sent","session":"s2","ts":"T"})"}));
  const std::string text = test::file_text(push_log_path());
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_TRUE(std::regex_search(text, kTs));
  EXPECT_EQ(test::file_mode(push_log_path()), 0600u);
}

TEST(PushLog, AnExistingLogKeepsItsMode) {
  test::TempHome home;
  test::put_file(push_log_path(), "", 0644);
  append_push_log("done", "s1", push_outcome::kSuppressed, 0, std::nullopt);
  EXPECT_EQ(test::file_mode(push_log_path()), 0644u);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST(PushLog, RotatesOnceTheLogHolds256KiB) {
  test::TempHome home;
  const std::string first(kPushLogRotateBytes - 1, 'a');
  test::put_file(push_log_path(), first);
  // One byte short: one more line, no rotation.
  append_push_log("done", "s1", push_outcome::kSuppressed, 0, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(push_log_old_path()));
  const std::string grown = test::file_text(push_log_path());
  EXPECT_GT(grown.size(), kPushLogRotateBytes);
  // Now it rotates, and the next line starts a new log.
  append_push_log("done", "s2", push_outcome::kSuppressed, 0, std::nullopt);
  EXPECT_EQ(test::file_text(push_log_old_path()), grown);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find(R"("session":"s2")"), std::string::npos);
  // A second rotation replaces the older file: at most two files.
  test::put_file(push_log_path(), std::string(kPushLogRotateBytes, 'b'));
  append_push_log("done", "s3", push_outcome::kSuppressed, 0, std::nullopt);
  EXPECT_EQ(test::file_text(push_log_old_path()), std::string(kPushLogRotateBytes, 'b'));
  EXPECT_EQ(log_lines().size(), 1u);
}

// ---- push delivery ----

constexpr std::int64_t kNowMs = test::FakeTime::kStartWallMs;

DeviceRecord device(const std::string& id, bool can_push = true) {
  DeviceRecord d;
  d.id = id;
  d.createdAt = "2026-01-01T00:00:00Z";
  d.publicKey = "AAAA";
  d.permissions.canPush = can_push;
  return d;
}

class PushDelivery : public testing::Test {
 protected:
  PushDelivery() {
    DeviceTable t;
    auto add = [&](DeviceRecord d) { t.devices[d.id] = std::move(d); };
    add(device("phone"));
    add(device("no-push", false));
    auto blocked = device("blocked");
    blocked.revoked = true;
    add(blocked);
    auto expired = device("expired");
    expired.expiresAt = "2023-11-14T22:13:19Z";  // a second before the clock
    add(expired);
    auto garbled = device("garbled");
    garbled.expiresAt = "soon";
    add(garbled);
    auto later = device("later");
    later.expiresAt = "2023-11-14T22:13:21.000Z";
    add(later);
    AppStateOptions o;
    o.clocks = time_.clocks();
    state_ = std::make_shared<AppState>("token", std::move(t), std::move(o));
  }
  void link() {
    ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://stored.invalid","token":"link-token"})"));
  }
  void tokens(std::vector<std::pair<std::string, std::optional<std::string>>> list) {
    for (auto& [token, dev] : list) ASSERT_TRUE(register_push_token(token, "ios", dev));
  }
  // One delivery with standard error captured.
  std::string deliver(const AttentionEvent& e, std::chrono::milliseconds timeout = 10s) {
    testing::internal::CaptureStderr();
    deliver_push(*state_, e, ctx_, timeout);
    return testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> stored_tokens() {
    std::lock_guard lock(push_tokens_lock());
    std::vector<std::string> out;
    for (const auto& t : load_push_tokens()) out.push_back(t.token);
    return out;
  }

  test::FakeTime time_;
  test::TempHome home_;
  test::SettingsEnv settings_;
  test::RecordingHttpServer cloud_{{200}};
  test::ScopedEnv origin_{"QUARLO_TEST_CLOUD_ORIGIN", cloud_.base_url()};
  test::ScopedEnv label_{"QUARLO_HOST_LABEL", "testbox"};
  DispatchContext ctx_{"host-id-1", "testbox", "2026-01-02T03:04:05Z"};
  std::shared_ptr<AppState> state_;
};

const std::string kTok = std::string(24, 't');
const std::string kTok2 = std::string(24, 'u');

TEST_F(PushDelivery, NotLinkedIsSkipped) {
  tokens({{kTok, "phone"}});
  EXPECT_EQ(deliver(needs_input()),
            "push: skipped needs_input for s1: this computer is not linked to an account\n");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             R"({"devices":0,"kind":"needs_input","outcome":"not_linked","session":"s1","ts":"T"})"}));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(PushDelivery, OnlyTokensOfDevicesThatMayPushAreSent) {
  link();
  tokens({{std::string(20, 'a'), std::nullopt},
          {std::string(20, 'b'), "missing"},
          {std::string(20, 'c'), "blocked"},
          {std::string(20, 'd'), "expired"},
          {std::string(20, 'e'), "garbled"},
          {std::string(20, 'f'), "no-push"}});
  EXPECT_EQ(deliver(exited("s2")),
            "push: skipped exited for s2: no device is registered for notifications\n");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             R"({"devices":0,"kind":"exited","outcome":"no_device","session":"s2","ts":"T"})"}));
  EXPECT_TRUE(cloud_.requests().empty());

  tokens({{kTok, "later"}, {kTok2, "phone"}});
  (void)deliver(needs_input());
  auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Json::parse(reqs[0].body)["deviceTokens"], (Json{kTok, kTok2}));
}

TEST_F(PushDelivery, TheRequestAndASentAnswer) {
  link();
  tokens({{kTok, "phone"}, {kTok2, "phone-2"}});
  cloud_.script({{200, R"({"sent":2,"prune":[")" + kTok + R"("]})"}});
  EXPECT_EQ(deliver(needs_input()),
            "push: relay needs_input for s1 to 1 device(s): HTTP 200 sent=2 pruned=1\n");
  auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/attention");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer link-token");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"deviceTokens":[")" + kTok +
                R"("],"hostId":"host-id-1","hostLabel":"testbox","kind":"needs_input","promptId":"0123456789abcdef","promptKind":"menu_yes","sessionId":"s1"})");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             R"({"delivered":2,"devices":1,"kind":"needs_input","outcome":"sent","session":"s1","ts":"T"})"}));
  EXPECT_EQ(stored_tokens(), std::vector<std::string>{kTok2});

  // An exit: "exited", promptKind null, no promptId.
  tokens({{kTok, "phone"}});
  (void)deliver(exited());
  reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"deviceTokens":[")" + kTok +
                              R"("],"hostId":"host-id-1","hostLabel":"testbox","kind":"exited","promptKind":null,"sessionId":"s1"})");
}

TEST_F(PushDelivery, AnswersWithoutACountAndFailures) {
  link();
  tokens({{kTok, "phone"}});
  const std::string head = "push: relay needs_input for s1 to 1 device(s)";
  const std::pair<test::ScriptedAnswer, std::string> cases[] = {
      {{202, R"({"prune":"x"})"}, head + ": HTTP 202 sent=? pruned=0\n"},
      {{200, "not json"}, head + ": HTTP 200 sent=? pruned=0\n"},
      {{200, R"({"sent":-1,"prune":[1]})"}, head + ": HTTP 200 sent=? pruned=0\n"},
      {{500, R"({"sent":1,"prune":[")" + kTok + R"("]})"}, head + " failed: HTTP 500 (not delivered)\n"},
  };
  for (const auto& [answer, line] : cases) {
    cloud_.script({answer});
    EXPECT_EQ(deliver(needs_input()), line) << answer.body;
  }
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              R"({"devices":1,"kind":"needs_input","outcome":"sent","session":"s1","ts":"T"})");
  EXPECT_EQ(lines[3], R"({"devices":1,"kind":"needs_input","outcome":"failed","session":"s1","ts":"T"})");
  EXPECT_EQ(stored_tokens(), std::vector<std::string>{kTok});  // a 500 prunes nothing
}

TEST_F(PushDelivery, NoListenerAndASilentCloudAreNetworkErrors) {
  link();
  tokens({{kTok, "phone"}});
  std::uint16_t closed;
  {
    test::RecordingHttpServer gone;
    closed = gone.port();
  }
  {
    test::ScopedEnv to_closed("QUARLO_TEST_CLOUD_ORIGIN", "http://127.0.0.1:" + std::to_string(closed));
    auto err = deliver(needs_input());
    EXPECT_TRUE(err.starts_with("push: relay needs_input for s1 to 1 device(s) failed: network error: "))
        << err;
    EXPECT_GT(err.size(), std::string("push: relay needs_input for s1 to 1 device(s) failed: network error: \n").size());
  }
  cloud_.script({{test::RecordingHttpServer::kNoAnswer, ""}});
  auto err = deliver(needs_input(), 300ms);
  EXPECT_TRUE(err.starts_with("push: relay needs_input for s1 to 1 device(s) failed: network error: "))
      << err;
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"devices":1,"kind":"needs_input","outcome":"failed","session":"s1","ts":"T"})");
}

TEST_F(PushDelivery, TheCloudsAnswersChangeTheLinkState) {
  link();
  tokens({{kTok, "phone"}});
  cloud_.script({{401, "{}"}, {401, "{}"}, {200, "{}"}, {426, "{}"}, {403, "{}"}, {204, "{}"}});
  auto first = deliver(needs_input());
  EXPECT_NE(first.find("cloud: the cloud no longer recognises this computer's link (401 on push) "
                       "\u2014 sign in again\n"),
            std::string::npos)
      << first;
  auto pending = load_needs_relink();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->via, "push");
  EXPECT_FALSE(pending->reason);
  // A second 401: nothing new is written or said.
  auto second = deliver(needs_input());
  EXPECT_EQ(second.find("cloud:"), std::string::npos) << second;
  EXPECT_EQ(load_needs_relink(), pending);
  auto ok = deliver(needs_input());
  EXPECT_NE(ok.find("cloud: the cloud recognises this computer's link again\n"), std::string::npos) << ok;
  EXPECT_FALSE(load_needs_relink());
  auto old = deliver(needs_input());
  EXPECT_NE(old.find("cloud: this version is too old for the cloud (push); update Quarlo\n"),
            std::string::npos)
      << old;
  ASSERT_TRUE(load_account_notice().needsUpdate);
  EXPECT_EQ(load_account_notice().needsUpdate->via, "push");
  // Another status changes nothing; a success clears the version notice.
  (void)deliver(needs_input());
  EXPECT_TRUE(load_account_notice().needsUpdate);
  (void)deliver(needs_input());
  EXPECT_FALSE(load_account_notice().needsUpdate);
  EXPECT_FALSE(read_secret(kNoticeSecret));
}

TEST(PushAddress, OneSlashBeforeTheRoute) {
  for (const char* base : {"https://c.example", "https://c.example/", "https://c.example//"})
    EXPECT_EQ(push_attention_url(base), "https://c.example/api/attention") << base;
}

// ---- the dispatch: push times, webhooks, side by side ----

class Dispatch : public PushDelivery {
 protected:
  // A test that stopped early may leave a job waiting on the cloud: it must
  // be done before the counter and the webhook server it uses go.
  ~Dispatch() override {
    cloud_.release_held();
    jobs_.wait_idle();
  }
  void dispatch(const AttentionEvent& e, DispatchTimings t = {}) {
    dispatch_attention_event(*state_, e, t, &jobs_);
    jobs_.wait_idle();
  }
  JobCounter jobs_;
  test::RecordingHttpServer hook_{{200}};
};

TEST_F(Dispatch, PushTimesOfQuestionsWhileUsageReportingIsOn) {
  // Recorded although the push is then skipped (not linked).
  dispatch(needs_input("a"));
  EXPECT_TRUE(push_sent_at("a"));
  const auto at = *push_sent_at("a");
  time_.advance(5s);
  dispatch(needs_input("a"));
  EXPECT_EQ(push_sent_at("a"), at + 5s);
  dispatch(exited("b"));
  EXPECT_FALSE(push_sent_at("b"));
  // An exit takes the session's time away.
  dispatch(exited("a"));
  EXPECT_FALSE(push_sent_at("a"));
  {
    test::ScopedEnv off("QUARLO_USAGE_REPORT", "off");
    dispatch(needs_input("c"));
    EXPECT_FALSE(push_sent_at("c"));
  }
  // 256 at the most: a new session is not taken, a known one is updated.
  for (int i = 0; push_sent_count() < kMaxPushSessions; ++i) note_push_sent("fill" + std::to_string(i), time_.mono());
  dispatch(needs_input("d"));
  EXPECT_FALSE(push_sent_at("d"));
  time_.advance(1s);
  dispatch(needs_input("fill0"));
  EXPECT_EQ(push_sent_at("fill0"), time_.mono());
  for (int i = 0; i < static_cast<int>(kMaxPushSessions); ++i) forget_push_sent("fill" + std::to_string(i));
}

TEST(UsageSwitch, OnUnlessTheValueSaysOtherwise) {
  test::SettingsEnv settings;
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true},     {" yes ", true},  {"true", true}, {"on", true},
      {"TRUE", false},      {"0", false},    {"off", false},   {"false", false}, {"", false},
      {"\xff", true},
  };
  for (const auto& [v, on] : cases) {
    test::ScopedEnv e("QUARLO_USAGE_REPORT", v);
    EXPECT_EQ(usage_report_enabled(), on) << v.value_or("(unset)");
  }
}

TEST_F(Dispatch, WebhookMessagesAndTheirFormat) {
  test::ScopedEnv url("QUARLO_WEBHOOK_URL", "  " + hook_.base_url() + "/hook \t");
  const std::pair<std::optional<std::string>, bool> formats[] = {
      {std::nullopt, false}, {"json", true}, {"JSON", true}, {"Json", true},
      {" json", false},      {"json ", false}, {"text", false}};
  std::size_t n = 0;
  for (const auto& [format, as_json] : formats) {
    test::ScopedEnv f("QUARLO_WEBHOOK_FORMAT", format);
    dispatch(needs_input());
    ASSERT_EQ(hook_.requests().size(), ++n);
    auto r = hook_.requests().back();
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_FALSE(r.headers.contains("authorization"));
    if (as_json) {
      EXPECT_EQ(std::regex_replace(r.body, kTs, R"("ts":"T")"),
                R"({"body":"Do you want to proceed?","host":"testbox","hostId":")" + host_id() +
                    R"(","kind":"needs_input","promptId":"0123456789abcdef","promptKind":"menu_yes","sessionId":"s1","title":"s1 needs you","ts":"T"})")
          << format.value_or("(unset)");
    } else {
      EXPECT_EQ(r.body, "{\"text\":\"\U0001F916 testbox \u00b7 s1 needs you \u2014 Do you want to proceed?\"}")
          << format.value_or("(unset)");
    }
  }
  test::ScopedEnv f("QUARLO_WEBHOOK_FORMAT", "json");
  dispatch(exited());
  auto exit = Json::parse(hook_.requests().back().body);
  EXPECT_EQ(exit["kind"], "exit");
  EXPECT_EQ(exit["title"], "s1 exited");
  EXPECT_FALSE(exit.contains("promptId"));
  EXPECT_FALSE(exit.contains("promptKind"));
}

TEST_F(Dispatch, NoAddressNoRequest) {
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("   "),
                                       std::optional<std::string>("\xff")}) {
    test::ScopedEnv url("QUARLO_WEBHOOK_URL", v);
    dispatch(needs_input());
  }
  EXPECT_TRUE(hook_.requests().empty());
}

TEST_F(Dispatch, ARefusingReceiverGetsOneRequestASilentOneTwo) {
  test::ScopedEnv url("QUARLO_WEBHOOK_URL", hook_.base_url());
  hook_.script({{500, "{}"}});
  dispatch(needs_input());
  EXPECT_EQ(hook_.requests().size(), 1u);

  test::RecordingHttpServer silent({test::RecordingHttpServer::kNoAnswer});
  test::ScopedEnv url2("QUARLO_WEBHOOK_URL", silent.base_url());
  DispatchTimings t;
  t.webhook_timeout = 200ms;
  t.webhook_retry_wait = 300ms;
  // Nothing about webhooks is written anywhere.
  StopSignal never;
  testing::internal::CaptureStderr();
  deliver_webhook(needs_input(), ctx_, t.webhook_timeout, t.webhook_retry_wait, never);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto reqs = silent.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second comes only after the first's time-out and the wait. The
  // receiver stamps a request when it has read it, which a busy machine can
  // delay by a time-out's worth; without the wait the gap would be the
  // time-out alone.
  EXPECT_GE(reqs[1].at - reqs[0].at, t.webhook_retry_wait);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

// The design's own timings, in real time: a receiver that never answers
// gets its second request 5 s + 3 s after the first.
TEST(WebhookSlow, ASilentReceiverIsTriedAgainEightSecondsLater) {
  test::TempHome home;
  test::RecordingHttpServer silent({test::RecordingHttpServer::kNoAnswer});
  test::ScopedEnv url("QUARLO_WEBHOOK_URL", silent.base_url());
  const DispatchTimings t;
  StopSignal never;
  deliver_webhook(needs_input(), DispatchContext{"h", "testbox", "2026-01-02T03:04:05Z"},
                  t.webhook_timeout, t.webhook_retry_wait, never);
  auto reqs = silent.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Stamped when read, so a busy machine can shorten the gap a little;
  // without the wait it would be 5 s.
  EXPECT_GE(reqs[1].at - reqs[0].at, 8s - 1s);
}

TEST_F(Dispatch, AWebhookDoesNotWaitForASilentCloud) {
  link();
  tokens({{kTok, "phone"}});
  cloud_.script({{test::RecordingHttpServer::kNoAnswer, ""}});
  test::ScopedEnv url("QUARLO_WEBHOOK_URL", hook_.base_url());
  DispatchTimings t;
  t.push_timeout = 30s;
  testing::internal::CaptureStderr();
  dispatch_attention_event(*state_, needs_input(), t, &jobs_);
  ASSERT_TRUE(hook_.wait_for_requests(1, 20s));
  // The push still waits for the cloud: its log line is not written yet.
  ASSERT_TRUE(cloud_.wait_for_requests(1, 20s));
  EXPECT_TRUE(log_lines().empty());
  // The cloud lets go without an answer, and the push fails.
  cloud_.release_held();
  jobs_.wait_idle();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(log_lines().size(), 1u);
}

}  // namespace
}  // namespace quarlo
