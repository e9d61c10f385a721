// The device-code sign-in's rules, with the requests, the sleep and the
// clock scripted: what the start answer must hold, how the poll interval
// grows, which answers end the sign-in, and that a passing problem is told
// once.
#include "client/device_login.h"

#include <gtest/gtest.h>

#include <deque>

namespace quarlo::cli {
namespace {

using Kind = DeviceLoginError::Kind;
using std::chrono::seconds;

struct Sent {
  std::string path;
  std::string body;
  bool machine_hash;
};

// Answers each request with the next scripted one (the last repeats); the
// clock moves only when the code sleeps.
class ScriptedCloud {
 public:
  explicit ScriptedCloud(std::vector<CloudCallResult> answers)
      : answers_(answers.begin(), answers.end()) {}

  DeviceLoginIo io() {
    DeviceLoginIo io;
    io.post = [this](std::string_view path, const std::string& body, bool hash) {
      sent.push_back({std::string(path), body, hash});
      CloudCallResult next = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      return next;
    };
    io.sleep = [this](seconds d) {
      sleeps.push_back(d.count());
      now_ += d;
    };
    io.now = [this] { return now_; };
    io.out = [this](std::string_view t) { out += t; };
    io.err = [this](std::string_view t) { err += t; };
    return io;
  }

  std::vector<Sent> sent;
  std::vector<std::int64_t> sleeps;
  std::string out, err;

 private:
  std::deque<CloudCallResult> answers_;
  std::chrono::steady_clock::time_point now_{};
};

CloudCallResult answer(long status, std::string body) { return CloudAnswer{status, std::move(body)}; }
CloudCallResult failed(CloudCallFailure f) { return fail(f); }

const CloudCallResult kPending = answer(400, R"({"error":"authorization_pending"})");
const CloudCallResult kApproved = answer(200, R"({"token":"link-token"})");

Started started(std::uint64_t interval, std::uint64_t expires) {
  return Started{"the-device-code", "ABCD-EFGH", "https://cloud.test/link", interval, expires};
}

TEST(DeviceLogin, SlowDownRaisesTheIntervalWithinItsBounds) {
  struct Case {
    std::uint64_t current;
    std::optional<std::uint64_t> given;
    std::uint64_t expected;
  };
  for (const Case& c : std::vector<Case>{{5, 7, 7},
                                         {5, std::nullopt, 10},
                                         {5, 3, 5},  // never shorter
                                         {5, 500, 120},
                                         {118, std::nullopt, 120},
                                         {120, std::nullopt, 120},
                                         {150, std::nullopt, 150}})
    EXPECT_EQ(slowed_down_interval(c.current, c.given), c.expected)
        << c.current << " " << c.given.value_or(0);
}

TEST(DeviceLogin, PollIntervalFollowsTheCloudsAnswers) {
  const auto slow_down = answer(400, R"({"error":"slow_down"})");
  struct Case {
    std::string name;
    std::uint64_t interval;
    std::vector<CloudCallResult> answers;
    std::vector<std::int64_t> sleeps;
  };
  std::vector<CloudCallResult> many_slow_downs(30, slow_down);
  many_slow_downs.push_back(kApproved);
  std::vector<std::int64_t> capped = {5};
  for (std::uint64_t i = 10; i <= 120; i += 5) capped.push_back(static_cast<std::int64_t>(i));
  while (capped.size() < 31) capped.push_back(120);
  const std::vector<Case> cases = {
      {"pending twice", 5, {kPending, kPending, kApproved}, {5, 5, 5}},
      {"slow_down with interval 7",
       5,
       {answer(400, R"({"error":"slow_down","interval":7})"), kApproved},
       {5, 7}},
      {"slow_down without interval", 5, {slow_down, kApproved}, {5, 10}},
      {"slow_down with a negative interval", 5,
       {answer(400, R"({"error":"slow_down","interval":-7})"), kApproved}, {5, 10}},
      {"429 adds the step", 5, {answer(429, ""), kApproved}, {5, 10}},
      {"repeated slow-downs stop at the cap", 5, many_slow_downs, capped},
      {"interval 0 polls every second", 0, {kPending, kApproved}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCloud cloud(c.answers);
    auto token = poll_device_login(cloud.io(), started(c.interval, 100000));
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "link-token");
    EXPECT_EQ(cloud.sleeps, c.sleeps);
    EXPECT_EQ(cloud.err, "");
    for (const auto& s : cloud.sent) {
      EXPECT_EQ(s.path, "/api/native/device/poll");
      EXPECT_EQ(s.body, R"({"deviceCode":"the-device-code"})");
      EXPECT_TRUE(s.machine_hash);
    }
  }
}

TEST(DeviceLogin, DefiniteAnswersAndTheDeadlineEndTheSignIn) {
  struct Case {
    std::vector<CloudCallResult> answers;
    std::uint64_t expires;
    Kind kind;
    std::size_t polls;
  };
  const std::vector<Case> cases = {
      {{kPending, answer(400, R"({"error":"access_denied"})")}, 900, Kind::kDenied, 2},
      {{answer(400, R"({"error":"expired_token"})")}, 900, Kind::kExpired, 1},
      {{answer(400, R"({"error":"invalid_grant"})")}, 900, Kind::kUnusable, 1},
      // Pending until the code's time is up: one poll a second for 2 s.
      {{kPending}, 2, Kind::kExpired, 2},
      // Problems never end it before the deadline.
      {{failed(CloudCallFailure::kNoConnection)}, 3, Kind::kExpired, 3},
  };
  for (const auto& c : cases) {
    ScriptedCloud cloud(c.answers);
    auto token = poll_device_login(cloud.io(), started(0, c.expires));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, c.kind);
    EXPECT_EQ(cloud.sent.size(), c.polls);
  }
}

TEST(DeviceLogin, APassingProblemIsToldOnce) {
  struct Case {
    std::vector<CloudCallResult> answers;
    std::string reason;
  };
  const auto html_503 = answer(503, "<html><body>down</body></html>");
  const std::vector<Case> cases = {
      {{html_503, html_503, html_503, kApproved}, "the cloud answered 503 Service Unavailable"},
      {{failed(CloudCallFailure::kTimedOut), kPending, failed(CloudCallFailure::kOther), kApproved},
       "it took too long to answer"},
      {{failed(CloudCallFailure::kNoConnection), kApproved}, "no connection"},
      {{failed(CloudCallFailure::kOther), kApproved}, "the request failed"},
      {{answer(200, R"({"token":""})"), answer(200, "{}"), kApproved},
       "the cloud sent an answer this version can't read"},
      {{answer(418, "not json"), kApproved}, "the cloud answered 418 I'm a teapot"},
      {{answer(400, R"({"error":"something_new"})"), kApproved}, "the cloud answered 400 Bad Request"},
      {{answer(599, "{}"), kApproved}, "the cloud answered 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ScriptedCloud cloud(c.answers);
    auto token = poll_device_login(cloud.io(), started(1, 1000));
    ASSERT_TRUE(token);
    EXPECT_EQ(cloud.err, "Can't reach the cloud right now (" + c.reason + "); still trying.\n");
  }
}

TEST(DeviceLogin, StartSendsTheLabelAndReadsOnlyACompleteAnswer) {
  const std::string good =
      R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://v.test","interval":5,)"
      R"("expiresIn":900,"extra":true})";
  struct Case {
    CloudCallResult answer;
    std::optional<std::string> message;  // nothing: started
  };
  const std::vector<Case> cases = {
      {answer(200, good), std::nullopt},
      {answer(201, good), std::nullopt},
      {failed(CloudCallFailure::kNoConnection), "Couldn't reach the cloud: no connection"},
      {failed(CloudCallFailure::kTimedOut), "Couldn't reach the cloud: it took too long to answer"},
      {failed(CloudCallFailure::kOther), "Couldn't reach the cloud: the request failed"},
      {answer(429, good), "Couldn't reach the cloud: too many attempts — wait a few minutes"},
      {answer(500, ""), "Couldn't reach the cloud: the cloud answered 500 Internal Server Error"},
      {answer(200, "{}"), "Couldn't reach the cloud: the cloud sent an answer this version can't read"},
      {answer(200, R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://v.test",)"
                   R"("interval":-1,"expiresIn":900})"),
       "Couldn't reach the cloud: the cloud sent an answer this version can't read"},
      {answer(200, R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://v.test",)"
                   R"("interval":5,"expiresIn":"900"})"),
       "Couldn't reach the cloud: the cloud sent an answer this version can't read"},
  };
  for (const auto& c : cases) {
    ScriptedCloud cloud({c.answer});
    auto s = start_device_login(cloud.io(), " Box ");
    ASSERT_EQ(cloud.sent.size(), 1u);
    EXPECT_EQ(cloud.sent[0].path, "/api/native/device/start");
    EXPECT_EQ(cloud.sent[0].body, R"({"label":" Box "})");
    EXPECT_FALSE(cloud.sent[0].machine_hash);
    if (!c.message) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->deviceCode, "dc");
      EXPECT_EQ(s->userCode, "UC");
      EXPECT_EQ(s->verificationUri, "https://v.test");
      EXPECT_EQ(s->interval, 5u);
      EXPECT_EQ(s->expiresIn, 900u);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), *c.message);
    }
  }
}

TEST(DeviceLogin, CodeTextAndEndingMessages) {
  EXPECT_EQ(device_code_text(started(5, 900)),
            "\nTo link this computer, open this page on any device where you're signed in:\n\n"
            "  https://cloud.test/link\n\nand enter this code:\n\n  ABCD-EFGH\n\n"
            "Waiting for approval. The code works for 15 minutes; Ctrl-C to cancel.\n");
  // Whole minutes, and never fewer than one.
  for (auto [expires, minutes] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "1"}, {2, "1"}, {30, "1"}, {119, "1"}, {120, "2"}, {899, "14"}}) {
    const std::string text = device_code_text(started(5, expires));
    EXPECT_TRUE(text.ends_with("works for " + minutes + " minutes; Ctrl-C to cancel.\n")) << text;
  }
  EXPECT_EQ((DeviceLoginError{Kind::kDenied, {}}.message()),
            "The request was denied on the website. Nothing was linked.");
  EXPECT_EQ((DeviceLoginError{Kind::kExpired, {}}.message()),
            "The code expired before it was approved.\nRun `quarlo cloud login` again for a new one.");
  EXPECT_EQ((DeviceLoginError{Kind::kUnusable, {}}.message()),
            "That code can't be used any more.\nRun `quarlo cloud login` again for a new one.");
}

}  // namespace
}  // namespace quarlo::cli
