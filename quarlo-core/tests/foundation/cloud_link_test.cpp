// The cloud link and the relay tunnel's credentials as stored: the secret,
// the older plain file and its move into the secret store.
#include "foundation/cloud_link.h"

#include <gtest/gtest.h>

#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

TEST(CloudLink, NotLinkedWithoutARecord) {
  test::TempHome home;
  EXPECT_FALSE(load_cloud_link());
}

TEST(CloudLink, TheSecretIsReadAndTheUrlIsAlwaysTheBuiltInOne) {
  test::TempHome home;
  ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://elsewhere","token":"t\"1\\"})"));
  auto link = load_cloud_link();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->url, kCloudBaseUrl);
  EXPECT_EQ(link->token, "t\"1\\");
}

TEST(CloudLink, RecordsThatDoNotReadCountAsNoLink) {
  test::TempHome home;
  struct Case {
    const char* record;
    bool linked;
  };
  const Case cases[] = {
      {R"({"url":"u","token":"t","extra":1})", true},
      {R"({"token":"t","url":"u"})", true},
      {R"({"url":"u"})", false},
      {R"({"url":"u","url":"v","token":"t"})", false},
      {R"({"url":"u","token":5})", false},
      {R"(["u","t"])", false},
      {R"({"url":"u","token":"t"} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_secret(kCloudLinkSecret, c.record));
    EXPECT_EQ(load_cloud_link().has_value(), c.linked) << c.record;
  }
}

TEST(CloudLink, TheOlderFileMovesIntoTheSecretByteForByte) {
  test::TempHome home;
  const std::string legacy = "{\n  \"url\": \"https://old.example\",\n  \"token\": \"legacy\"\n}";
  test::put_file(cloud_link_file_path(), legacy);
  auto link = load_cloud_link();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->token, "legacy");
  EXPECT_EQ(link->url, kCloudBaseUrl);
  EXPECT_EQ(read_secret(kCloudLinkSecret), legacy);
  EXPECT_EQ(test::file_text(cloud_link_file_path()), "(missing)");
  // And from then on it comes from the secret.
  EXPECT_EQ(load_cloud_link(), link);
}

TEST(CloudLink, ADamagedOlderFileStaysAndDoesNotHideTheSecret) {
  test::TempHome home;
  ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"u","token":"from-secret"})"));
  test::put_file(cloud_link_file_path(), "{not json");
  auto link = load_cloud_link();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->token, "from-secret");
  EXPECT_EQ(test::file_text(cloud_link_file_path()), "{not json");
}

TEST(TunnelCredentials, BothSecretsAsUtf8OrNothing) {
  test::TempHome home;
  EXPECT_FALSE(load_tunnel_credentials());
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tok"));
  EXPECT_FALSE(load_tunnel_credentials());  // only the token
  ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "m-ab.t.example"));
  EXPECT_EQ(load_tunnel_credentials(), (TunnelCredentials{"tok", "m-ab.t.example"}));
  ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "m-\xff"));
  EXPECT_FALSE(load_tunnel_credentials());
}

// The test build's origin override: only "http://127.0.0.1:<port>" (trailing
// "/" dropped) replaces the built-in address; anything else is ignored with
// one warning per process, and an unset variable says nothing. Each group
// runs in a fresh process, so the once-per-process line is its own.
TEST(CloudOrigin, OnlyAnExactLoopbackHttpOriginReplacesTheBuiltInOne) {
  const std::string builtin(kCloudBaseUrl);
  const std::string warning =
      "cloud: QUARLO_TEST_CLOUD_ORIGIN must be http://127.0.0.1:<port>; ignoring it\n";
  struct Group {
    std::vector<std::pair<std::optional<std::string>, std::string>> cases;  // value, base
    std::string err;
  };
  const Group groups[] = {
      {{{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:65535/", "http://127.0.0.1:65535"},
        {"http://127.0.0.1:1", "http://127.0.0.1:1"},
        {std::nullopt, builtin}},
       ""},
      {{{"https://127.0.0.1:8080", builtin},
        {"http://localhost:8080", builtin},
        {"http://127.0.0.2:8080", builtin},
        {"http://127.0.0.1:0", builtin},
        {"http://127.0.0.1:65536", builtin},
        {"http://127.0.0.1:08080", builtin},
        {"http://127.0.0.1:8080/x", builtin},
        {"http://u@127.0.0.1:8080", builtin},
        {"http://127.0.0.1:+80", builtin},
        {"http://127.0.0.1:", builtin},
        {" http://127.0.0.1:80", builtin},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"}},
       warning},
  };
  for (const auto& g : groups) {
    auto out = test::race_processes(1, [&] {
      testing::internal::CaptureStderr();
      std::string result;
      for (const auto& [value, base] : g.cases) {
        test::ScopedEnv e("QUARLO_TEST_CLOUD_ORIGIN", value);
        if (cloud_base_url() != base) result += "wrong for " + value.value_or("(unset)") + "\n";
      }
      return result + "--\n" + testing::internal::GetCapturedStderr();
    });
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0]);
    EXPECT_EQ(*out[0], "--\n" + g.err);
  }
}

}  // namespace
}  // namespace quarlo
