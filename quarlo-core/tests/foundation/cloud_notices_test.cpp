// The relink record and the account notices: recorded once with one log
// line, cleared by a success, moved out of the older file, and the notice
// secret deleted rather than left empty; the cloud's answers that set them.
#include "foundation/cloud_notices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(CloudRelink, RecordedOnceAndClearedOnce) {
  test::TempHome home;
  EXPECT_EQ(captured([] { mark_needs_relink("push", std::nullopt); }),
            "cloud: the cloud no longer recognises this computer's link (401 on push) \u2014 sign in "
            "again\n");
  auto first = load_needs_relink();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->via, "push");
  EXPECT_EQ(first->since.size(), 20u);
  EXPECT_FALSE(first->reason);
  // Stored compact, without a reason member.
  EXPECT_EQ(*read_secret(kRelinkSecret),
            R"({"since":")" + first->since + R"(","via":"push"})");
  // Later refusals keep the first record and say nothing; a reason may join it.
  EXPECT_EQ(captured([] { mark_needs_relink("relay", std::nullopt); }), "");
  EXPECT_EQ(load_needs_relink(), first);
  EXPECT_EQ(captured([] { mark_needs_relink("relay", std::string("machine_mismatch")); }), "");
  auto with_reason = load_needs_relink();
  ASSERT_TRUE(with_reason);
  EXPECT_EQ(with_reason->via, "push");
  EXPECT_EQ(with_reason->reason, "machine_mismatch");

  EXPECT_EQ(captured(clear_needs_relink), "cloud: the cloud recognises this computer's link again\n");
  EXPECT_FALSE(load_needs_relink());
  EXPECT_FALSE(read_secret(kRelinkSecret));
  // Nothing pending: nothing written, nothing said.
  EXPECT_EQ(captured(clear_needs_relink), "");
}

TEST(CloudRelink, TheOlderFileMovesIntoTheSecret) {
  test::TempHome home;
  const std::string text = "{\n  \"since\": \"2026-01-02T03:04:05Z\",\n  \"via\": \"relay\",\n  \"reason\": null\n}";
  test::put_file(relink_file_path(), text);
  auto r = load_needs_relink();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (NeedsRelink{"2026-01-02T03:04:05Z", "relay", std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(relink_file_path()));
  EXPECT_EQ(read_secret(kRelinkSecret), text);
  // A damaged file is ignored and left where it is.
  test::put_file(relink_file_path(), "{\"via\":1}");
  EXPECT_EQ(load_needs_relink(), r);
  EXPECT_TRUE(std::filesystem::exists(relink_file_path()));
}

TEST(CloudNotice, VersionTooOldUntilASuccess) {
  test::TempHome home;
  EXPECT_TRUE(load_account_notice() == AccountNotice{});
  EXPECT_EQ(captured([] { note_version_too_old("push"); }),
            "cloud: this version is too old for the cloud (push); update Quarlo\n");
  auto n = load_account_notice();
  ASSERT_TRUE(n.needsUpdate);
  EXPECT_EQ(n.needsUpdate->via, "push");
  EXPECT_EQ(*read_secret(kNoticeSecret),
            R"({"needsUpdate":{"since":")" + n.needsUpdate->since + R"(","via":"push"}})");
  EXPECT_EQ(captured([] { note_version_too_old("relay_4426"); }), "");
  EXPECT_EQ(load_account_notice(), n);
  // A success clears it; the last notice gone, the secret goes too.
  EXPECT_EQ(captured(clear_needs_relink), "");
  EXPECT_FALSE(load_account_notice().needsUpdate);
  EXPECT_FALSE(read_secret(kNoticeSecret));
  // A notice that does not read is no notice.
  ASSERT_TRUE(write_secret(kNoticeSecret, "[1"));
  EXPECT_TRUE(load_account_notice() == AccountNotice{});
}

const std::string kRelinkLine =
    "cloud: the cloud no longer recognises this computer's link (401 on %) \u2014 sign in again\n";

std::string line_for(std::string line, std::string_view via) {
  return line.replace(line.find('%'), 1, via);
}

TEST(CloudRelink, ConcurrentFirstRefusalsRecordAndSayItOnce) {
  test::TempHome home;
  const std::string err = captured([] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { mark_needs_relink("push", std::nullopt); });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(err, line_for(kRelinkLine, "push"));
  auto r = load_needs_relink();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->via, "push");
  EXPECT_FALSE(r->reason);
}

TEST(CloudRelink, MachineMismatchOnlyForThatError) {
  const std::string other = "cloud: this computer's link belongs to another computer (relay); sign in again\n";
  {
    test::TempHome home;
    EXPECT_EQ(captured([] { on_machine_mismatch(R"({"error":"machine_mismatch"})", "relay"); }),
              line_for(kRelinkLine, "relay") + other);
    EXPECT_EQ(load_needs_relink(),
              (NeedsRelink{load_needs_relink().value().since, "relay", "machine_mismatch"}));
  }
  for (const char* body : {R"({"error":"other"})", "{}", "not json", R"({"error":["machine_mismatch"]})",
                           R"({"error":null})", R"("machine_mismatch")", ""}) {
    test::TempHome home;
    EXPECT_EQ(captured([body] { on_machine_mismatch(body, "relay"); }), "") << body;
    EXPECT_FALSE(load_needs_relink()) << body;
  }
  EXPECT_TRUE(is_machine_mismatch(json::Json("machine_mismatch")));
  EXPECT_FALSE(is_machine_mismatch(json::Json("Machine_mismatch")));
  EXPECT_FALSE(is_machine_mismatch(json::Json(nullptr)));
}

TEST(CloudRelink, TheHubsMismatchKeepsAPushRecordAndAddsTheReason) {
  test::TempHome home;
  (void)captured([] { mark_needs_relink("push", std::nullopt); });
  const auto first = load_needs_relink();
  ASSERT_TRUE(first);
  EXPECT_EQ(captured(note_relay_machine_mismatch),
            "cloud: this computer's link belongs to another computer (relay); sign in again\n");
  EXPECT_EQ(load_needs_relink(), (NeedsRelink{first->since, "push", "machine_mismatch"}));
}

TEST(CloudRelink, RelayOutcomeActsOnlyForTheLinkedCloud) {
  test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", std::nullopt);
  const std::string base(kCloudBaseUrl);
  struct Case {
    const char* name;
    bool linked;
    bool pending;  // a relink before the call
    std::string url;
    bool accepted;
    bool pending_after;
  };
  const Case cases[] = {
      {"refused by the linked cloud", true, false, base, false, true},
      {"refused, trailing slash", true, false, base + "/", false, true},
      {"accepted, trailing slashes", true, true, base + "//", true, false},
      {"refused by another cloud", true, false, "https://other.test", false, false},
      {"accepted by another cloud", true, true, "https://other.test", true, true},
      {"a longer address", true, false, base + "/x", false, false},
      {"not linked", false, false, base, false, false},
      {"not linked, pending stays", false, true, base, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    if (c.linked) {
      ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"x","token":"t"})"));
    }
    if (c.pending) (void)captured([] { mark_needs_relink("push", std::nullopt); });
    const std::string err = captured([&] { relay_link_outcome(c.url, c.accepted); });
    EXPECT_EQ(load_needs_relink().has_value(), c.pending_after);
    if (c.pending_after && !c.pending) {
      EXPECT_EQ(load_needs_relink()->via, "relay");
      EXPECT_EQ(err, line_for(kRelinkLine, "relay"));
    } else if (c.pending && !c.pending_after) {
      EXPECT_EQ(err, "cloud: the cloud recognises this computer's link again\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(CloudNotice, RefusalsThatMeanUpdate) {
  const std::string too_old = "cloud: this version is too old for the cloud (%); update Quarlo\n";
  struct Case {
    long status;
    const char* body;
    std::optional<std::string> via;  // of needsUpdate afterwards
  };
  const Case cases[] = {
      {426, "", "http_426"},
      {426, R"({"error":"invalid_machine_hash"})", "http_426"},
      {500, R"({"error":"machine_hash_required"})", "http_426"},
      {400, R"({"error":"machine_hash_required"})", "http_426"},
      {403, R"({"error":"machine_hash_required","x":1})", "http_426"},
      {422, R"({"error":"invalid_machine_hash"})", std::nullopt},
      {400, R"({"error":"something_else"})", std::nullopt},
      {400, "not json", std::nullopt},
      {500, "oops", std::nullopt},
      {404, R"({"error":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    test::TempHome home;
    const std::string err = captured([&] { note_cloud_refusal(c.status, c.body); });
    auto n = load_account_notice();
    ASSERT_EQ(n.needsUpdate.has_value(), c.via.has_value());
    EXPECT_FALSE(n.accountSuspended);
    if (c.via) {
      EXPECT_EQ(n.needsUpdate->via, *c.via);
      EXPECT_EQ(err, line_for(too_old, *c.via));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_FALSE(read_secret(kNoticeSecret));
    }
  }
}

// The refused-id line is said once per process however often the answer
// comes; the notice itself follows the usual rule.
TEST(CloudNotice, RefusedIdSaidOncePerProcess) {
  auto out = test::race_processes(1, [] {
    test::TempHome home;
    std::string err;
    for (int i = 0; i < 3; ++i) {
      err += captured([] { note_cloud_refusal(400, R"({"error":"invalid_machine_hash"})"); });
      const auto n = load_account_notice();
      err += "via " + (n.needsUpdate ? n.needsUpdate->via : std::string("none")) + "\n";
      (void)captured(clear_account_notices);
    }
    return err;
  });
  ASSERT_TRUE(out.at(0));
  const std::string too_old =
      "cloud: this version is too old for the cloud (invalid_machine_hash); update Quarlo\n"
      "via invalid_machine_hash\n";
  EXPECT_EQ(*out[0], "cloud: the cloud refused this computer's id\n" + too_old + too_old + too_old);
}

TEST(CloudNotice, SuspendedUntilClearedAndNeverStoredEmpty) {
  test::TempHome home;
  EXPECT_EQ(captured([] { note_account_suspended("relay_4423"); }),
            "cloud: this account is suspended (relay_4423)\n");
  auto n = load_account_notice();
  ASSERT_TRUE(n.accountSuspended);
  EXPECT_EQ(n.accountSuspended->via, "relay_4423");
  EXPECT_FALSE(n.accountSuspended->reason);
  // Later reports keep the first.
  EXPECT_EQ(captured([] { note_account_suspended("relay_4424"); }), "");
  EXPECT_EQ(load_account_notice(), n);
  // Clearing the update notice leaves the other one stored.
  (void)captured([] { note_version_too_old("relay_4426"); });
  EXPECT_EQ(captured(clear_needs_update), "");
  EXPECT_EQ(*read_secret(kNoticeSecret),
            R"({"accountSuspended":{"since":")" + n.accountSuspended->since + R"(","via":"relay_4423"}})");
  // The last notice gone, the secret goes; clearing again writes nothing.
  EXPECT_EQ(captured(clear_account_notices), "");
  EXPECT_FALSE(read_secret(kNoticeSecret));
  EXPECT_EQ(captured(clear_account_notices), "");
  EXPECT_FALSE(read_secret(kNoticeSecret));
  EXPECT_FALSE(std::filesystem::exists(secret_path(kNoticeSecret)));
}

}  // namespace
}  // namespace quarlo
