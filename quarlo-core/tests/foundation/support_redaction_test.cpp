// The texts a support report hides: where they are gathered from, which are
// kept, and how they are replaced.
#include "foundation/support_redaction.h"

#include <gtest/gtest.h>

#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using Texts = std::vector<std::string>;

bool holds(const Texts& texts, const std::string& t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

TEST(SupportRedaction, JsonStringValuesAtAnyDepthButNoKeys) {
  EXPECT_EQ(json_string_values(R"({"a":"x","keyname-long-enough":{"b":["y",1,true,{"c":"z"}]},"n":null})"),
            (Texts{"x", "y", "z"}));
  EXPECT_EQ(json_string_values(R"("alone")"), Texts{"alone"});
  EXPECT_TRUE(json_string_values("not json").empty());
  EXPECT_TRUE(json_string_values("").empty());
}

TEST(SupportRedaction, ShortTextsDroppedLongestFirstEachKeptOnce) {
  const std::string a12 = "abcdefghijkl", b12 = "bcdefghijklm", c20 = "c1234567890123456789";
  // Eleven characters, and twelve characters of two bytes each.
  const std::string short11 = "abcdefghijk";
  const std::string wide12 = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                             "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  EXPECT_EQ(order_redaction_list({a12, short11, c20, b12, a12, wide12, "", a12}),
            (Texts{wide12, c20, a12, b12}));
}

TEST(SupportRedaction, LongestSecretsReplacedFirstAndWhole) {
  const std::string inner = "secret-inner-part";
  const std::string outer = "prefix-" + inner + "-suffix";
  const auto list = order_redaction_list({inner, outer, inner});
  const std::string text = "a " + outer + " b " + inner + " c " + inner + "\n";
  EXPECT_EQ(redact(text, list), "a [redacted:" + std::to_string(outer.size()) +
                                    "chars] b [redacted:17chars] c [redacted:17chars]\n");
  // Characters, not bytes, in the marker.
  const std::string wide = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "abcdefgh";
  EXPECT_EQ(redact("<" + wide + ">", {wide}), "<[redacted:14chars]>");
  EXPECT_EQ(redact("nothing here", list), "nothing here");
}

TEST(SupportRedaction, GatheredFromTheDataFolderTheSecretStoreAndTheEnvironment) {
  test::TempHome home;
  const std::string dir = home.data_dir();
  test::put_file(dir + "/token", "admin-token-from-the-file-0123456789\n");
  test::put_file(dir + "/device-keys.json",
                 R"({"devices":[{"label":"myphone","publicKey":"K1234567890123456789012345678901234567890AB="}]})");
  test::put_file(dir + "/push-tokens.json", R"(["push-token-abcdefghijk"])");
  test::put_file(dir + "/firebase-admin.json", "{broken");
  ASSERT_TRUE(write_secret(kCloudLinkSecret,
                           R"({"url":"https://cloud.quarlo.dev","token":"cloud-link-token-only-in-store"})"));
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tunnel-token-only-in-store-42"));
  test::ScopedEnv env_token("QUARLO_TOKEN", " admin-token-from-the-environment ");

  const Texts texts = gather_redaction_texts();
  for (const std::string want :
       {"admin-token-from-the-file-0123456789", "myphone",
        "K1234567890123456789012345678901234567890AB=", "push-token-abcdefghijk",
        "cloud-link-token-only-in-store", "tunnel-token-only-in-store-42",
        "admin-token-from-the-environment"})
    EXPECT_TRUE(holds(texts, want)) << want;
  EXPECT_FALSE(holds(texts, "devices"));
  EXPECT_FALSE(holds(texts, "publicKey"));
}

TEST(SupportRedaction, NothingToGatherInAnEmptyHome) {
  test::TempHome home;
  test::ScopedEnv env_token("QUARLO_TOKEN", std::nullopt);
  EXPECT_TRUE(gather_redaction_texts().empty());
}

}  // namespace
}  // namespace quarlo
