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

// Each case one call with its home folder; the data folder holds the admin
// token, a device file that is not JSON and a link file whose key must stay.
TEST(SupportRedaction, RedactTextHidesStoredValuesUserNamesAndTheHome) {
  test::TempHome home;
  test::ScopedEnv env_token("QUARLO_TOKEN", std::nullopt);
  const std::string admin = "0123456789abcdef0123456789abcdef";
  test::put_file(home.data_dir() + "/token", admin + "\n");
  test::put_file(home.data_dir() + "/device-keys.json", "{not json: \"device-value-1234\"");
  test::put_file(home.data_dir() + "/cloud-link.json",
                 R"({"kept-as-a-key-only":"abcdefghijklmn","short":"short-value","redacted-as-value":"x"})");
  test::put_file(home.data_dir() + "/push-tokens.json", R"(["abcdefghijklmnopqrst","redacted-as-value"])");
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tunnel-token-in-store-42\n"));
  struct Case {
    std::string home, text, want;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann/projects/app", "/home/<user>/projects/app"},
      {"/home/ann", "at C:\\Users\\Bob\\x", "at C:\\Users\\<user>\\x"},
      {"/home/ann", "/home//x and /Users/", "/home//x and /Users/"},
      {"/home/ann", "(/Users/eve) '/home/d\xc3\xa9j\xc3\xa0\xc2\xa0x'", "(/Users/<user>) '/home/<user>\xc2\xa0x'"},
      {"/srv/data/ann/", "/srv/data/ann/x", "~/x"},
      {"/", "/ a /x", "/ a /x"},
      {"", "/srv/x", "/srv/x"},
      {"/srv", "token " + admin + ".", "token [redacted:32chars]."},
      {"/srv", "short-value stays", "short-value stays"},
      {"/srv", "device-value-1234", "device-value-1234"},
      {"/srv", "abcdefghijklmnopqrst then abcdefghijklmn", "[redacted:20chars] then [redacted:14chars]"},
      {"/srv", "kept-as-a-key-only, redacted-as-value", "kept-as-a-key-only, [redacted:17chars]"},
      {"/srv", "tunnel-token-in-store-42", "[redacted:24chars]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text, c.home), c.want) << c.text;
  // A value the caller adds counts like a stored one.
  EXPECT_EQ(redact_text("Bearer access-token-of-the-user", "/srv", {"access-token-of-the-user"}),
            "Bearer [redacted:24chars]");
}

}  // namespace
}  // namespace quarlo
