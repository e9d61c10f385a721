#include "foundation/policy_document.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/encoding.h"
#include "support/policy_signer.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kNow = "2026-10-15T09:30:05Z";

std::string outcome_name(const PolicyOutcome& o) {
  if (std::holds_alternative<NoPolicy>(o)) return "none";
  if (const auto* v = std::get_if<VerifiedPolicy>(&o)) return "verified " + json::dump(v->policy);
  return std::string(policy_refusal_reason(std::get<PolicyRefusal>(o)));
}

TEST(PolicyDocument, KeysComeAsKidAndBase64Pairs) {
  const test::PolicySigner a(1), b(2);
  const PolicyKeys keys =
      parse_policy_keys(" " + a.key_pair_text("k1") + ",;" + b.key_pair_text("k2") +
                        "\nshort=AAAA noequals =" + "AAAA k3=not*base64 k4=");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.contains("k1"));
  EXPECT_TRUE(keys.contains("k2"));
  EXPECT_NE(keys.at("k1"), keys.at("k2"));
  EXPECT_TRUE(parse_policy_keys("").empty());
}

TEST(PolicyDocument, EachFormHasItsOutcome) {
  const test::PolicySigner trusted(1), stranger(2);
  const PolicyKeys keys = parse_policy_keys(trusted.key_pair_text("k1"));
  const Json payload = {{"serial", "s-7"}, {"policy", {{"allowWrite", false}}}};
  const std::string good = trusted.document("k1", payload);
  Json flipped = Json::parse(good);
  {
    auto sig = base64_decode(flipped["signature"].get<std::string>());
    (*sig)[10] ^= 0x01;
    flipped["signature"] = base64_encode(*sig);
  }
  Json changed_payload = Json::parse(good);
  changed_payload["payload"] = changed_payload["payload"].get<std::string>() + " ";
  Json short_signature = Json::parse(good);
  short_signature["signature"] = base64_encode(std::string(63, 'x'));

  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: no file at all
    std::string outcome;
    std::optional<std::string> kid, serial;
  };
  const std::string verified = "verified {\"allowWrite\":false}";
  const Case cases[] = {
      {"no file", std::nullopt, "none", std::nullopt, std::nullopt},
      {"signed by a trusted key", good, verified, "k1", "s-7"},
      {"not JSON", "{", "malformed", std::nullopt, std::nullopt},
      {"an array", "[]", "malformed", std::nullopt, std::nullopt},
      {"no signature", json::dump(Json{{"kid", "k1"}, {"payload", "{\"policy\":{}}"}}), "malformed", "k1",
       std::nullopt},
      {"payload an array", trusted.document("k1", std::string("[]")), "malformed", "k1",
       std::nullopt},
      {"payload not JSON", trusted.document("k1", std::string("{\"policy\":")), "malformed", "k1",
       std::nullopt},
      {"signature not Base64", [&] {
         Json j = Json::parse(good);
         j["signature"] = "***";
         return json::dump(j);
       }(),
       "malformed", "k1", "s-7"},
      {"signature of 63 bytes", json::dump(short_signature), "malformed", "k1", "s-7"},
      {"notAfter not a time",
       trusted.document("k1", Json{{"notAfter", "tomorrow"}, {"policy", Json::object()}}),
       "malformed", "k1", std::nullopt},
      {"unknown kid", stranger.document("k9", payload), "unknown_kid", "k9", "s-7"},
      {"trusted kid, other key", stranger.document("k1", payload), "bad_signature", "k1", "s-7"},
      {"flipped signature byte", json::dump(flipped), "bad_signature", "k1", "s-7"},
      {"payload changed after signing", json::dump(changed_payload), "bad_signature", "k1",
       "s-7"},
      {"past notAfter",
       trusted.document("k1", Json{{"notAfter", "2026-10-15T09:30:04Z"}, {"policy", {{"audit", true}}}}),
       "none", "k1", std::nullopt},
      {"notAfter now",
       trusted.document("k1", Json{{"notAfter", std::string(kNow)}, {"policy", {{"audit", true}}}}),
       "verified {\"audit\":true}", "k1", std::nullopt},
      {"no policy member", trusted.document("k1", Json{{"serial", "s-8"}}), "none", "k1", "s-8"},
      // Nothing to apply: not verified at all.
      {"no policy member, not signed",
       json::dump(Json{{"kid", "k9"}, {"payload", "{\"serial\":\"s-9\"}"}, {"signature", "***"}}),
       "none", "k9", "s-9"},
      {"policy of any type", trusted.document("k1", Json{{"policy", {{"audit", Json::object()}}}}),
       "verified {\"audit\":{}}", "k1", std::nullopt},
  };
  test::TempDir dir;
  const std::string path = dir.file("admin-policy.json");
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.text) test::put_file(path, *c.text, 0644);
    const PolicyDocument doc = read_policy_document(path, keys, kNow);
    EXPECT_EQ(outcome_name(doc.outcome), c.outcome) << c.name;
    EXPECT_EQ(doc.ids.kid, c.kid) << c.name;
    EXPECT_EQ(doc.ids.serial, c.serial) << c.name;
  }

  // No trusted key at all: every kid is unknown.
  test::put_file(path, good, 0644);
  EXPECT_EQ(outcome_name(read_policy_document(path, {}, kNow).outcome), "unknown_kid");
  // A file that cannot be read (here a folder) is malformed, not missing.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(outcome_name(read_policy_document(path, keys, kNow).outcome), "malformed");
}

}  // namespace
}  // namespace quarlo
