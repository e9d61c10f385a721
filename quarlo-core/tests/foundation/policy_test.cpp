// The administrator policy: applying and locking, the locked-settings
// reply, the pending refusals file, and the refusal that stops the daemon.
#include "foundation/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/home.h"
#include "foundation/host.h"
#include "lib/cloud_http.h"
#include "lib/env.h"
#include "support/json_text.h"
#include "support/recording_http_server.h"
#include "support/settings_env.h"
#include "support/test_support.h"
#include "lib/version.h"

namespace quarlo {
namespace {

using json::Json;
using test::parse_json;
using test::file_text;
using test::put_file;

class PolicyTest : public testing::Test {
 protected:
  test::TempHome home;
  test::SettingsEnv env;
};

// A cloud that answers each record with the next scripted result.
struct FakeCloud {
  bool linked = true;
  std::vector<bool> answers;
  std::vector<Json> sent;

  RefusalSenderSource source() {
    return [this]() -> std::optional<RefusalSender> {
      if (!linked) return std::nullopt;
      return RefusalSender([this](const Json& record) {
        sent.push_back(record);
        std::size_t i = std::min(sent.size() - 1, answers.size() - 1);
        return answers.empty() ? false : answers[i];
      });
    };
  }
};

TEST_F(PolicyTest, AppliedPolicyOverridesAndLocksInTableOrder) {
  test::ScopedEnv given("QUARLO_ALLOW_WRITE", "1");
  testing::internal::CaptureStdout();
  auto r = apply_admin_policy(parse_json(R"({
    "allowedRoots": ["/srv/a", " /srv/b "], "hostLabel": "ignored", "audit": false,
    "allowWrite": "off"})"));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"QUARLO_AUDIT", "QUARLO_ALLOW_WRITE",
                                          "QUARLO_ALLOWED_ROOTS"}));
  EXPECT_EQ(out, "") << "the caller says what was applied";
  EXPECT_EQ(env_get("QUARLO_AUDIT"), "0");
  EXPECT_EQ(env_get("QUARLO_ALLOW_WRITE"), "off") << "a value given at start is overridden";
  EXPECT_EQ(env_get("QUARLO_ALLOWED_ROOTS"), "/srv/a,/srv/b");
  EXPECT_EQ(env_get("QUARLO_HOST_LABEL"), std::nullopt) << "only lockable keys apply";
  EXPECT_EQ(locked_setting_keys(), (std::vector<std::string>{"audit", "allowWrite", "allowedRoots"}));
  EXPECT_TRUE(setting_locked("allowedRoots"));
  EXPECT_FALSE(setting_locked("allowScreenCapture"));
}

TEST_F(PolicyTest, MalformedPoliciesChangeNothing) {
  test::ScopedEnv audit("QUARLO_AUDIT", "1");
  const char* cases[] = {
      R"({"audit": false, "allowedRoots": []})",
      R"({"allowWrite": true, "audit": null})",
      R"({"allowScreenCapture": "   "})",
      R"({"allowedRoots": {"a": 1}})",
      R"(["audit"])",
      R"("audit")",
  };
  for (const char* c : cases) {
    testing::internal::CaptureStdout();
    auto r = apply_admin_policy(parse_json(c));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c;
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error(), PolicyRefusal::kMalformed) << c;
    EXPECT_EQ(env_get("QUARLO_AUDIT"), "1") << c;
    EXPECT_EQ(env_get("QUARLO_ALLOW_WRITE"), std::nullopt) << c;
    EXPECT_TRUE(locked_setting_keys().empty()) << c;
  }
}

TEST_F(PolicyTest, APolicyWithoutLockableKeysLocksNothing) {
  testing::internal::CaptureStdout();
  auto r = apply_admin_policy(parse_json(R"({"hostLabel": "x", "keepAwake": "off"})"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(locked_setting_keys().empty());
  EXPECT_EQ(env_get("QUARLO_KEEP_AWAKE"), std::nullopt);
}

TEST_F(PolicyTest, LockedSettingsReplyNamesTheLockedKeysOfThePatchInByteOrder) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(apply_admin_policy(parse_json(R"({"allowedRoots": ["/a"], "audit": true})")));
  testing::internal::GetCapturedStdout();

  EXPECT_FALSE(locked_settings_reply(parse_json(R"({"allowWrite": false, "hostLabel": "x"})")));
  EXPECT_FALSE(locked_settings_reply(Json::object()));
  auto r = locked_settings_reply(parse_json(R"({"usageReport": true, "audit": true, "allowedRoots": []})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403u);
  EXPECT_EQ(r->body_text(),
            R"({"error":"set by your administrator and cannot be changed here","fields":["allowedRoots","audit"]})");
}

TEST_F(PolicyTest, PendingFileHoldsAtMostFiftyRecords) {
  const std::string path = policy_refusals_path();
  std::string lines;
  for (int i = 0; i < 49; ++i) lines += "{\"n\":" + std::to_string(i) + "}\n";
  put_file(path, lines + "\n   \n\r\n", 0644);
  ASSERT_TRUE(record_policy_refusal(Json{{"n", 49}}));
  std::string after = file_text(path);
  EXPECT_TRUE(after.ends_with("\n   \n\r\n{\"n\":49}\n")) << "the 50th non-blank line is taken";
  ASSERT_TRUE(record_policy_refusal(Json{{"n", 50}}));
  EXPECT_EQ(file_text(path), after) << "the 51st is dropped";

  ::unlink(path.c_str());
  ASSERT_TRUE(record_policy_refusal(parse_json(R"({"reason":"malformed","a":1})")));
  EXPECT_EQ(file_text(path), "{\"a\":1,\"reason\":\"malformed\"}\n");
  EXPECT_EQ(test::file_mode(path), 0600u);
}

TEST_F(PolicyTest, RefusalRecordDescribesThisComputer) {
  Json r = policy_refusal_record(PolicyRefusal::kUnknownKid);
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64";
#else
  const std::string arch = r["arch"];
#endif
  EXPECT_EQ(json::dump(r), "{\"appVersion\":\"" + std::string(kVersion) + "\",\"arch\":\"" +
                               arch + "\",\"hostId\":\"" + host_id() +
                               "\",\"kid\":null,\"os\":\"linux\",\"reason\":\"unknown_kid\","
                               "\"serial\":null}");
  EXPECT_EQ(policy_refusal_record(PolicyRefusal::kBadSignature)["reason"], "bad_signature");
  EXPECT_EQ(policy_refusal_record(PolicyRefusal::kMalformed)["reason"], "malformed");
  const Json named = policy_refusal_record(PolicyRefusal::kBadSignature, {"k1", "s-7"});
  EXPECT_EQ(named["kid"], "k1");
  EXPECT_EQ(named["serial"], "s-7");
  EXPECT_TRUE(policy_refusal_record(PolicyRefusal::kMalformed, {"k1", std::nullopt})["serial"]
                  .is_null());
}

TEST_F(PolicyTest, ARefusalIsSentOrQueued) {
  struct Case {
    bool linked;
    std::vector<bool> answers;
    std::size_t sent;
    bool queued;
  };
  const Case cases[] = {{false, {}, 0, true}, {true, {false}, 1, true}, {true, {true}, 1, false}};
  for (const auto& c : cases) {
    ::unlink(policy_refusals_path().c_str());
    FakeCloud cloud{c.linked, c.answers, {}};
    auto message = report_policy_refusal(PolicyRefusal::kBadSignature, cloud.source());
    EXPECT_EQ(message,
              "the settings your administrator applied could not be verified, so this computer "
              "will not start — ask them to re-apply them");
    EXPECT_EQ(cloud.sent.size(), c.sent);
    std::string expected = json::dump(policy_refusal_record(PolicyRefusal::kBadSignature)) + "\n";
    EXPECT_EQ(file_text(policy_refusals_path()), c.queued ? expected : "(missing)");
  }
}

TEST_F(PolicyTest, FlushKeepsOnlyTheRecordsTheCloudRefused) {
  const std::string path = policy_refusals_path();
  put_file(path, "{\"n\":1}\n\n{\"n\":2}\r\nnot json\n  \n{\"n\":3}");
  FakeCloud cloud{true, {true, false, true}, {}};
  flush_policy_refusals(cloud.source());
  ASSERT_EQ(cloud.sent.size(), 3u);
  EXPECT_EQ(cloud.sent[1], parse_json(R"({"n":2})"));
  EXPECT_EQ(file_text(path), "{\"n\":2}\n") << "exactly the refused line and a line feed";

  FakeCloud accepting{true, {true}, {}};
  flush_policy_refusals(accepting.source());
  EXPECT_EQ(file_text(path), "(missing)") << "an emptied file is removed";

  put_file(path, "{\"n\":1}\n");
  FakeCloud unlinked{false, {}, {}};
  flush_policy_refusals(unlinked.source());
  EXPECT_EQ(file_text(path), "{\"n\":1}\n") << "not linked: the file stays";
  EXPECT_TRUE(unlinked.sent.empty());
}

TEST_F(PolicyTest, StepWithoutAPolicyLocksNothingAndFlushes) {
  EXPECT_TRUE(std::holds_alternative<NoPolicy>(read_admin_policy()));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(apply_admin_policy(parse_json(R"({"audit": true})")));
  testing::internal::GetCapturedStdout();
  put_file(policy_refusals_path(), "{\"n\":1}\n");
  FakeCloud cloud{true, {true}, {}};
  run_policy_step(NoPolicy{}, cloud.source());
  EXPECT_TRUE(locked_setting_keys().empty());
  EXPECT_EQ(cloud.sent.size(), 1u);
  EXPECT_EQ(file_text(policy_refusals_path()), "(missing)");

  testing::internal::CaptureStdout();
  run_policy_step(VerifiedPolicy{parse_json(R"({"allowScreenCapture": true})")}, cloud.source());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "policy applied: QUARLO_ALLOW_SCREENCAP\n");
  EXPECT_EQ(locked_setting_keys(), std::vector<std::string>{"allowScreenCapture"});
}

// The child must see this test's HOME to leave its queued refusal there,
// so it forks where it stands instead of starting the test over.
class PolicyDeathTest : public PolicyTest {
 protected:
  PolicyDeathTest() : style_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "fast");
  }
  ~PolicyDeathTest() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(PolicyDeathTest, RefusalsStopWithStatusOneAndTheirMessage) {
  FakeCloud unlinked{false, {}, {}};
  EXPECT_EXIT(run_policy_step(PolicyRefusal::kUnknownKid, unlinked.source()),
              testing::ExitedWithCode(1),
              "^quarlo: the settings your administrator applied could not be verified, so this "
              "computer will not start — ask them to re-apply them\n$");
  EXPECT_EXIT(run_policy_step(VerifiedPolicy{parse_json(R"({"audit": null})")}, unlinked.source()),
              testing::ExitedWithCode(1),
              "^quarlo: the settings your administrator applied could not be read — ask them to "
              "re-apply them\n$");
  EXPECT_EXIT(run_policy_step(VerifiedPolicy{parse_json("[]")}, unlinked.source()),
              testing::ExitedWithCode(1), "could not be read");
  // The children queued their refusals before stopping.
  auto lines = file_text(policy_refusals_path());
  EXPECT_EQ(lines, json::dump(policy_refusal_record(PolicyRefusal::kUnknownKid)) + "\n" +
                       json::dump(policy_refusal_record(PolicyRefusal::kMalformed)) + "\n" +
                       json::dump(policy_refusal_record(PolicyRefusal::kMalformed)) + "\n");
}

TEST_F(PolicyDeathTest, ARefusalStillStopsWhenFiftyAreQueued) {
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += "{}\n";
  put_file(policy_refusals_path(), lines);
  FakeCloud unlinked{false, {}, {}};
  EXPECT_EXIT(refuse_admin_policy(PolicyRefusal::kMalformed, unlinked.source()),
              testing::ExitedWithCode(1), "could not be read");
  EXPECT_EQ(file_text(policy_refusals_path()), lines);
}

TEST(CloudPost, SendsTheRecordWithTheLinksToken) {
  test::RecordingHttpServer cloud({204, 500});
  auto ok = cloud_post_json(cloud.base_url() + "/api/policy-refusals", "tok-123",
                            R"({"reason":"malformed"})", std::chrono::seconds(5));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 204);
  auto failed = cloud_post_json(cloud.base_url() + "/api/policy-refusals", "tok-123", "{}",
                                std::chrono::seconds(5));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);

  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/policy-refusals");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok-123");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, R"({"reason":"malformed"})");
}

TEST(CloudPost, TransportFailuresAreErrorsAndProxiesComeFromTheOverlay) {
  std::uint16_t closed_port;
  {
    test::RecordingHttpServer gone;
    closed_port = gone.port();
  }
  auto r = cloud_post_json("http://127.0.0.1:" + std::to_string(closed_port) + "/x", "t", "{}",
                           std::chrono::seconds(5));
  EXPECT_FALSE(r);

  // A proxy named only in the overlay is used: the request reaches it in
  // absolute form.
  test::RecordingHttpServer proxy({200});
  test::ScopedEnv http_proxy("http_proxy", proxy.base_url());
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto via = cloud_post_json("http://cloud.invalid/api/policy-refusals", "t", "{}",
                             std::chrono::seconds(5));
  ASSERT_TRUE(via) << via.error();
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://cloud.invalid/api/policy-refusals");
}

}  // namespace
}  // namespace quarlo
