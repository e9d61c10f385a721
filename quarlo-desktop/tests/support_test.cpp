// The support form's three commands against a fake cloud that records
// every request: what a new case sends, each failure's words, the one-a-
// minute limit on a clock of the test's own, the kept cases, a case's
// status and the published support address. A temporary HOME whose admin
// token a diagnostics line must hide.
#include "quarlo-desktop/src/lib/support.h"

#include <gtest/gtest.h>

#include "lib/build_arch.h"
#include "lib/version.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;
namespace qt = quarlo::test;

const std::string kAdmin = "0123456789abcdef0123456789abcdef";
const std::string kFiled = R"({"id":"c1","token":"t1","status":"open"})";
constexpr const char* kCases = "/api/support/cases";

std::string case_body(const std::string& kind, const std::string& rest = "") {
  return R"({"kind":")" + kind + R"(","message":"hi","appVersion":")" + std::string(kVersion) +
         R"(","os":"linux","arch":")" + std::string(build_arch()) + "\"" + rest + "}";
}

class Support : public testing::Test {
 protected:
  Support() {
    qt::put_file(home_.data_dir() + "/token", kAdmin + "\n");
    cx_.home = home_.path();
    cx_.data_dir = home_.data_dir();
    cx_.support_dir = home_.path() + "/support";
    forget_last_support_send();
    support_clock().set([this] { return now_; });
    cloud_.script("POST", kCases, {{.status = 201, .body = kFiled}});
  }
  ~Support() override {
    support_clock().set({});
    forget_last_support_send();
  }

  Result<FiledCase> send(SupportCaseArgs args) { return send_support_case(cx_, args); }
  std::string error_of(const Result<FiledCase>& r) { return r ? "(filed)" : r.error(); }
  std::size_t posts() const { return cloud_.requests("POST", kCases).size(); }
  std::string cases_file() const { return *cx_.support_dir + "/support-cases.json"; }
  void keep(const std::vector<FiledCase>& cases) { qt::put_file(cases_file(), support_cases_text(cases)); }
  // The answer to the next requests; with none, nothing listens at the origin.
  void answer_with(const char* method, const std::string& path, const std::optional<qt::FakeCloudAnswer>& answer) {
    nowhere_.reset();
    if (answer)
      cloud_.script(method, path, {*answer});
    else
      nowhere_.emplace("QUARLO_TEST_CLOUD_ORIGIN", "http://127.0.0.1:" + std::to_string(qt::free_loopback_port()));
  }

  qt::TempHome home_;
  qt::ScopedEnv token_{"QUARLO_TOKEN", std::nullopt};
  DesktopContext cx_;
  MonoTime now_ = MonoTime{} + 1000h;
  qt::FakeCloud cloud_;
  qt::ScopedEnv origin_{"QUARLO_TEST_CLOUD_ORIGIN", cloud_.origin()};
  std::optional<qt::ScopedEnv> nowhere_;
};

TEST_F(Support, ANewCaseSendsWhatTheUserWroteAndARedactedFirstLine) {
  const std::string cut = std::string(600, 'd') + "\xe2\x80\xa6 truncated";
  struct Case {
    SupportCaseArgs args;
    std::string body;
  };
  const Case cases[] = {
      {{"hi"}, case_body("support")},
      {{" hi ", " a@b.test "}, case_body("support", R"(,"contact":"a@b.test")")},
      {{"hi", "  "}, case_body("support")},
      {{"hi", std::nullopt, "line " + kAdmin + " \nsecond\nthird"},
       case_body("support", R"(,"body":"line [redacted:32chars]")")},
      {{"hi", std::nullopt, std::string(700, 'd')}, case_body("support", R"(,"body":")" + cut + "\"")},
      {{"hi", std::nullopt, " \n "}, case_body("support")},
      {{"hi", "c", "d"}, case_body("support", R"(,"body":"d","contact":"c")")},
      {{"hi", std::nullopt, std::nullopt, "feedback"}, case_body("feedback")},
      {{"hi", std::nullopt, std::nullopt, "Feedback"}, case_body("support")},
      {{"hi", std::nullopt, std::nullopt, " feedback"}, case_body("support")},
  };
  for (const auto& c : cases) {
    now_ += 60s;
    auto filed = send(c.args);
    ASSERT_TRUE(filed) << c.body << ": " << filed.error();
    EXPECT_EQ(*filed, (FiledCase{"c1", "t1", "open"}));
    const auto seen = cloud_.requests("POST", kCases);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().header("authorization"), std::nullopt);
  }
}

TEST_F(Support, EachFailureHasItsWordsAndGivesTheMinuteBack) {
  struct Case {
    SupportCaseArgs args;
    std::optional<qt::FakeCloudAnswer> answer;  // none: nothing listens
    std::string error;
  };
  const Case cases[] = {
      {{" \t "}, qt::FakeCloudAnswer{}, "Write what happened first."},
      {{"", std::nullopt, std::nullopt, "feedback"}, qt::FakeCloudAnswer{}, "Write your feedback first."},
      {{"  ", std::nullopt, std::nullopt, "Feedback"}, qt::FakeCloudAnswer{}, "Write what happened first."},
      {{"hi"}, qt::FakeCloudAnswer{.status = 400}, "Your message is too long to send. Try shortening it and send again."},
      {{"hi"}, qt::FakeCloudAnswer{.status = 429}, "Too many messages just now. Try again in a minute."},
      {{"hi"}, qt::FakeCloudAnswer{.status = 500},
       "Your message could not be sent just now. Please try again in a few minutes."},
      {{"hi"}, qt::FakeCloudAnswer{.status = 201, .body = R"({"id":"c1","status":"open"})"},
       "Your message went through, but we could not read the confirmation."},
      {{"hi"}, qt::FakeCloudAnswer{.status = 200, .body = "not json"},
       "Your message went through, but we could not read the confirmation."},
      {{"hi"}, std::nullopt, "Could not reach support. Check your connection and try again."},
  };
  for (const auto& c : cases) {
    answer_with("POST", kCases, c.answer);
    EXPECT_EQ(error_of(send(c.args)), c.error);
  }
  EXPECT_EQ(posts(), 5u);
  // The clock never moved: every failure left the window open.
  answer_with("POST", kCases, qt::FakeCloudAnswer{.status = 201, .body = kFiled});
  EXPECT_TRUE(send({"hi"}));
  EXPECT_EQ(posts(), 6u);
  EXPECT_EQ(load_support_cases(cx_), (std::vector<FiledCase>{{"c1", "t1", "open"}}));
}

TEST_F(Support, OneSendAMinute) {
  ASSERT_TRUE(send({"hi"}));
  const MonoTime first = now_;
  struct Case {
    std::chrono::milliseconds after;
    std::string error;
  };
  for (const Case& c : {Case{10500ms, "You just sent a message. Try again in 50s."},
                        Case{59500ms, "You just sent a message. Try again in 1s."}, Case{60000ms, "(filed)"}}) {
    now_ = first + c.after;
    EXPECT_EQ(error_of(send({"hi"})), c.error) << c.after.count();
  }
  EXPECT_EQ(posts(), 2u);
  // A refusal by the cloud leaves the next attempt free.
  now_ += 60s;
  cloud_.script("POST", kCases, {{.status = 429}});
  EXPECT_FALSE(send({"hi"}));
  EXPECT_FALSE(send({"hi"}));
  EXPECT_EQ(posts(), 4u);
}

TEST_F(Support, FiledCasesAreKeptNewestListedFirst) {
  cloud_.script("POST", kCases, {{.status = 201, .body = kFiled},
                                 {.status = 201, .body = R"({"id":"c2","token":"t2","status":"new","x":1})"}});
  ASSERT_TRUE(send({"hi"}));
  EXPECT_EQ(qt::file_mode(cases_file()) & 0777, 0600u);
  EXPECT_EQ(support_cases_reply(cx_), "[" + kFiled + "]");
  now_ += 60s;
  ASSERT_TRUE(send({"hi"}));
  EXPECT_EQ(support_cases_reply(cx_), R"([{"id":"c2","token":"t2","status":"new"},)" + kFiled + "]");

  qt::put_file(cases_file(), "[{broken");
  now_ += 60s;
  ASSERT_TRUE(send({"hi"}));
  EXPECT_EQ(load_support_cases(cx_), (std::vector<FiledCase>{{"c2", "t2", "new"}}));
  EXPECT_EQ(qt::damaged_copies(cases_file()), std::vector<std::string>{"[{broken"});
}

TEST_F(Support, AStatusIsAskedWithTheCasesOwnTokenAndKept) {
  keep({{"c1", "t1", "open"}, {"a/b", "t k&", "open"}, {"c2", "t2", "open"}});
  EXPECT_EQ(support_case_status(cx_, "c9").error(), "That message cannot be checked from this app.");
  EXPECT_TRUE(cloud_.requests().empty());

  cloud_.script("GET", "/api/support/cases/a%2Fb", {{.status = 200, .body = R"({"id":"a/b","status":"answered"})"}});
  EXPECT_EQ(support_case_status(cx_, "a/b").value_or("(failed)"), "answered");
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].target, "/api/support/cases/a%2Fb?token=t+k%26");
  EXPECT_EQ(cloud_.requests()[0].header("authorization"), std::nullopt);

  struct Case {
    std::optional<qt::FakeCloudAnswer> answer;  // none: nothing listens
    std::string error;
  };
  const Case failures[] = {
      {qt::FakeCloudAnswer{.status = 404}, "That message is no longer available."},
      {qt::FakeCloudAnswer{.status = 500}, "We could not check that just now. Please try again."},
      {qt::FakeCloudAnswer{.status = 200, .body = R"({"id":"c1"})"}, "We could not check that just now. Please try again."},
      {std::nullopt, "Could not reach support."},
  };
  for (const auto& c : failures) {
    answer_with("GET", "/api/support/cases/c1", c.answer);
    EXPECT_EQ(support_case_status(cx_, "c1").error(), c.error);
  }

  // The case asked about changes, even when the answer names another.
  for (const char* echoed : {"c1", "c2"}) {
    answer_with("GET", "/api/support/cases/c1",
                qt::FakeCloudAnswer{.body = R"({"id":")" + std::string(echoed) + R"(","status":"closed-)" + echoed + "\"}"});
    EXPECT_EQ(support_case_status(cx_, "c1").value_or("(failed)"), std::string("closed-") + echoed);
    EXPECT_EQ(load_support_cases(cx_), (std::vector<FiledCase>{{"c1", "t1", std::string("closed-") + echoed},
                                                               {"a/b", "t k&", "answered"},
                                                               {"c2", "t2", "open"}}));
  }
}

TEST_F(Support, ThePublishedAddressIsCheckedOrNothing) {
  struct Case {
    std::optional<qt::FakeCloudAnswer> answer;  // none: nothing listens
    std::optional<std::string> want;
  };
  auto email = [](const std::string& address) {
    return qt::FakeCloudAnswer{.body = R"({"support_email":")" + address + R"(","other":1})"};
  };
  // 255 bytes, its local part 64 characters; without its first one it fits.
  const std::string long_address =
      std::string(64, 'a') + "@" + std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(62, 'z');
  const std::string padded = R"({"support_email":"help@quarlo.test","pad":")";
  auto settings_of_size = [&](std::size_t n) { return padded + std::string(n - padded.size() - 2, 'p') + "\"}"; };
  const Case cases[] = {
      {email(" help@quarlo.test "), "help@quarlo.test"},
      {email("a.b_c+d-e@x-y.quarlo.test"), "a.b_c+d-e@x-y.quarlo.test"},
      {email(long_address.substr(1)), long_address.substr(1)},
      {email(long_address), std::nullopt},
      {email("help@localhost"), std::nullopt},
      {email("help@-quarlo.test"), std::nullopt},
      {email("help@quarlo-.test"), std::nullopt},
      {email("help@a..b"), std::nullopt},
      {email("he lp@quarlo.test"), std::nullopt},
      {email("h\xc3\xa9lp@quarlo.test"), std::nullopt},
      {email(std::string(65, 'a') + "@quarlo.test"), std::nullopt},
      {email("help@quarlo.EXAMPLE"), std::nullopt},
      {email("help.quarlo.test"), std::nullopt},
      {qt::FakeCloudAnswer{.body = settings_of_size(16385)}, std::nullopt},
      {qt::FakeCloudAnswer{.status = 500, .body = R"({"support_email":"help@quarlo.test"})"}, std::nullopt},
      {qt::FakeCloudAnswer{.body = R"({"other":"help@quarlo.test"})"}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    answer_with("GET", "/api/settings", c.answer);
    EXPECT_EQ(support_email_setting(), c.want) << (c.answer ? c.answer->body.substr(0, 80) : "(no listener)");
  }
  // Within the limit the same answer is read.
  ASSERT_EQ(long_address.size(), 255u);
  answer_with("GET", "/api/settings", qt::FakeCloudAnswer{.body = settings_of_size(16384)});
  EXPECT_EQ(support_email_setting(), "help@quarlo.test");
}

}  // namespace
}  // namespace quarlo::desktop
