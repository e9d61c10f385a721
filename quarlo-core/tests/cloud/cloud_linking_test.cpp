// Linking and unlinking against the secret store in a temporary HOME: what
// is stored, the audit entries, the relink record linking ends, and the
// plain-file fallback when the store refuses.
#include "cloud/cloud_linking.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/cloud_notices.h"
#include "foundation/secret_store.h"
#include "support/audit_entries.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

class CloudLinkOps : public testing::Test {
 protected:
  test::ScopedEnv origin_{"QUARLO_TEST_CLOUD_ORIGIN", std::nullopt};
  test::TempHome home_;
  const std::string base_{kCloudBaseUrl};

  static void pend_relink() {
    testing::internal::CaptureStderr();
    mark_needs_relink("push", std::nullopt);
    (void)testing::internal::GetCapturedStderr();
  }
};

TEST_F(CloudLinkOps, LinkStoresTheBuiltInAddressAndAuditsOnlyAChange) {
  link_cloud("tok");
  EXPECT_EQ(read_secret(kCloudLinkSecret), R"({"url":")" + base_ + R"(","token":"tok"})");
  auto entries = test::audit_entries_of(AuditKind::kCloudLink);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "token");
  EXPECT_EQ(entries[0].role, "full");
  EXPECT_FALSE(entries[0].session);
  EXPECT_EQ(entries[0].detail, (json::Json{{"cloud", base_}}));

  // The same token again: no second entry, but a pending relink still ends,
  // its secret and its older file alike.
  pend_relink();
  test::put_file(relink_file_path(), R"({"since":"2026-01-01T00:00:00Z","via":"push"})");
  link_cloud("tok");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kCloudLink).size(), 1u);
  EXPECT_FALSE(read_secret(kRelinkSecret));
  EXPECT_FALSE(fs::exists(relink_file_path()));
  EXPECT_FALSE(load_needs_relink());

  // Another token is a change.
  link_cloud("tok2");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kCloudLink).size(), 2u);
  EXPECT_EQ(load_cloud_link(), (CloudLink{base_, "tok2"}));
}

TEST_F(CloudLinkOps, ATokenWithQuotesAndBackslashesComesBackUnchanged) {
  const std::string token = "a\"b\\c\\\"d";
  link_cloud(token);
  EXPECT_EQ(load_cloud_link(), (CloudLink{base_, token}));
  EXPECT_EQ(read_secret(kCloudLinkSecret), R"({"url":")" + base_ + R"(","token":"a\"b\\c\\\"d"})");
}

TEST_F(CloudLinkOps, TheFileFallbackIsPrivateFromTheStart) {
  ASSERT_TRUE(write_secret(kCloudLinkSecret, "{}"));
  test::put_folder_in_place_of(secret_path(kCloudLinkSecret));
  test::put_file(secret_path(kCloudLinkSecret) + "/keep", "x");
  link_cloud("tok");
  EXPECT_EQ(test::file_text(cloud_link_file_path()),
            "{\n  \"url\": \"" + base_ + "\",\n  \"token\": \"tok\"\n}");
  EXPECT_EQ(test::file_mode(cloud_link_file_path()), 0600u);
  EXPECT_EQ(load_cloud_link(), (CloudLink{base_, "tok"}));
  // Nothing else was left beside it.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(home_.data_dir()))
    files += e.path().filename().string().starts_with(".cloud-link.json");
  EXPECT_EQ(files, 0u);
}

TEST_F(CloudLinkOps, UnlinkForgetsEverythingAndAuditsOnlyALink) {
  link_cloud("tok");
  for (auto name : {kTunnelTokenSecret, kTunnelHostnameSecret, kNoticeSecret})
    ASSERT_TRUE(write_secret(name, name == kNoticeSecret ? R"({"needsUpdate":{"since":"s","via":"push"}})" : "v"));
  pend_relink();
  test::put_file(cloud_link_file_path(), R"({"url":"x","token":"old"})");
  test::put_file(relink_file_path(), R"({"since":"s","via":"push"})");

  unlink_cloud();
  auto entries = test::audit_entries_of(AuditKind::kCloudUnlink);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "token");
  EXPECT_EQ(entries[0].role, "full");
  EXPECT_EQ(entries[0].detail, json::Json::object());
  for (auto name : {kCloudLinkSecret, kTunnelTokenSecret, kTunnelHostnameSecret, kRelinkSecret, kNoticeSecret})
    EXPECT_FALSE(fs::exists(secret_path(name))) << name;
  EXPECT_FALSE(fs::exists(cloud_link_file_path()));
  EXPECT_FALSE(fs::exists(relink_file_path()));
  EXPECT_FALSE(load_cloud_link());

  // Not linked: no entry, and a stray record still goes.
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "v"));
  unlink_cloud();
  EXPECT_EQ(test::audit_entries_of(AuditKind::kCloudUnlink).size(), 1u);
  EXPECT_FALSE(fs::exists(secret_path(kTunnelTokenSecret)));
}

}  // namespace
}  // namespace quarlo
