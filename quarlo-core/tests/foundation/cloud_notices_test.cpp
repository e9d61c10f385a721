// The relink record and the account notices: recorded once with one log
// line, cleared by a success, moved out of the older file, and the notice
// secret deleted rather than left empty.
#include "foundation/cloud_notices.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace quarlo
