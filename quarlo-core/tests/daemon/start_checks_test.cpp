// What `quarlo server` checks before it serves: that the session host
// program is there, and the administrator policy document (the one the test
// build is pointed at, with the test's trusted key), which it applies,
// refuses or ignores.
#include <gtest/gtest.h>

#include "lib/json_record.h"
#include "lib/lines.h"
#include "support/daemon_process.h"
#include "support/http_client.h"
#include "support/policy_signer.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kMalformed =
    "quarlo: the settings your administrator applied could not be read — ask them to re-apply "
    "them\n";
constexpr const char* kNotVerified =
    "quarlo: the settings your administrator applied could not be verified, so this computer "
    "will not start — ask them to re-apply them\n";

class PolicyStart : public testing::Test {
 protected:
  Env env() const {
    return {{"HOME", home_.path()},
            {"QUARLO_BIND_HOST", "127.0.0.1"},
            {"QUARLO_TEST_POLICY_PATH", policy_},
            {"QUARLO_TEST_POLICY_KEYS", signer_.key_pair_text("k1")}};
  }
  // A start that must stop before listening.
  test::ProcessResult refused_start() {
    return test::run_quarlo({"server", "--port", std::to_string(test::free_loopback_port())},
                            env());
  }
  std::string pending() const { return home_.data_dir() + "/policy-refusals.pending"; }
  std::vector<std::string> pending_lines() const {
    return collect_lines(test::file_text(pending()));
  }

  test::PolicySigner signer_{7};
  test::TempHome home_;
  std::string policy_ = home_.path() + "/admin-policy.json";
};

TEST_F(PolicyStart, AVerifiedPolicyLocksItsSettings) {
  test::put_file(policy_, signer_.document("k1", Json{{"serial", "2026-1"},
                                                      {"policy", {{"allowWrite", false}}}}));
  test::DaemonProcess daemon(home_.path(), {.env = env()});
  EXPECT_NE(daemon.out().find("policy applied: QUARLO_ALLOW_WRITE\n"), std::string::npos)
      << daemon.out();
  auto r = test::http_get(daemon.port(), "/admin/config",
                          {{"Authorization", "Bearer " + daemon.admin_token()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["locked"], Json::array({"allowWrite"}));
}

TEST_F(PolicyStart, APastNotAfterStartsWithNothingLocked) {
  test::put_file(policy_, signer_.document("k1", Json{{"notAfter", "2020-01-01T00:00:00Z"},
                                                      {"policy", {{"allowWrite", false}}}}));
  test::DaemonProcess daemon(home_.path(), {.env = env()});
  EXPECT_EQ(daemon.out().find("policy applied"), std::string::npos) << daemon.out();
  auto r = test::http_get(daemon.port(), "/admin/config",
                          {{"Authorization", "Bearer " + daemon.admin_token()}});
  EXPECT_EQ(Json::parse(r.body)["locked"], Json::array());
}

TEST_F(PolicyStart, ARefusedDocumentStopsTheStartAndIsQueued) {
  const Json payload = {{"serial", "2026-2"}, {"policy", {{"allowWrite", false}}}};
  Json flipped = Json::parse(signer_.document("k1", payload));
  {
    std::string sig = flipped["signature"];
    sig[5] = sig[5] == 'A' ? 'B' : 'A';
    flipped["signature"] = sig;
  }
  struct Case {
    std::string name;
    std::string document;
    std::string err;
    std::string reason;
    Json kid, serial;
  };
  const Case cases[] = {
      {"a policy value that cannot be set",
       signer_.document("k1", Json{{"policy", {{"audit", Json::object()}}}}), kMalformed,
       "malformed", "k1", nullptr},
      {"unknown kid", test::PolicySigner(8).document("k2", payload), kNotVerified, "unknown_kid",
       "k2", "2026-2"},
      {"flipped signature", json::dump(flipped), kNotVerified, "bad_signature", "k1", "2026-2"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pending());
    test::put_file(policy_, c.document);
    auto r = refused_start();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("policy applied"), std::string::npos) << c.name;
    const auto lines = pending_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const Json record = Json::parse(lines[0]);
    EXPECT_EQ(record["reason"], c.reason) << c.name;
    EXPECT_EQ(record["kid"], c.kid) << c.name;
    EXPECT_EQ(record["serial"], c.serial) << c.name;
    EXPECT_TRUE(record["hostId"].is_string()) << c.name;
    EXPECT_FALSE(record.contains("host")) << c.name;
    // Keys in ascending order, as written.
    EXPECT_LT(lines[0].find("\"hostId\""), lines[0].find("\"kid\"")) << lines[0];
    EXPECT_LT(lines[0].find("\"kid\""), lines[0].find("\"reason\"")) << lines[0];
  }

  // With 50 refusals waiting, nothing more is kept and the start still stops.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "{\"n\":" + std::to_string(i) + "}\n";
  test::put_file(pending(), fifty);
  auto full = refused_start();
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, kNotVerified);
  EXPECT_EQ(test::file_text(pending()), fifty);
}

TEST_F(PolicyStart, NoSessionHostProgramMeansNoStart) {
  // Checked before the policy: a refused document is not even read.
  test::put_file(policy_, "{");
  auto all = env();
  all["QUARLO_SESSION_HOST_BIN"] = home_.path() + "/no-such-program";
  auto r = test::run_quarlo({"server", "--port", std::to_string(test::free_loopback_port())}, all);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quarlo: Sessions can't be started on this computer right now. Update Quarlo on the "
            "computer, then try again.\n");
  EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

}  // namespace
}  // namespace quarlo
