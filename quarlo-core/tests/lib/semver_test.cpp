#include "lib/semver.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(SemVer, ReadsOnlyWholeVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"1.2.3", true},          {"0.0.1", true},           {"1.4.1-beta", true},
      {"1.0.0-alpha.1", true},  {"1.0.0-0.3.7", true},     {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313", true}, {"1.0.0-rc.1+build.5", true},
      {"latest", false},        {"1.2", false},            {"1.2.3.4", false},
      {"v1.2.3", false},        {"01.2.3", false},         {"1.02.3", false},
      {"1.2.03", false},        {"1.2.3-01", false},       {"1.2.3-", false},
      {"1.2.3-a..b", false},    {"1.2.3+", false},         {"1.2.3+a+b", false},
      {" 1.2.3", false},        {"1.2.3 ", false},         {"", false},
      {"1.2.3-a_b", false},     {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

TEST(SemVer, PrecedenceFollowsTheStandard) {
  // Each one ranks below the next (the standard's own example list).
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",       "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",       "1.0.0",         "1.4.0",
                           "1.4.1-beta",       "1.4.1",         "1.10.0",
                           "2.0.0",            "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(semver_compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(semver_compare(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata takes no part.
  EXPECT_EQ(semver_compare(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
  EXPECT_EQ(semver_compare(*parse_semver("1.0.0-2"), *parse_semver("1.0.0-10")), -1);
}

}  // namespace
}  // namespace quarlo
