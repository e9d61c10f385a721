// config.json reading and the pretty written form.
#include "reach.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(ConfigJson, OnlyOneObjectIsAccepted) {
  auto ok = load_config_json("  \n{\"remote\": true, \"audit\": \"off\"}\n\t");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["remote"], true);
  EXPECT_EQ((*ok)["audit"], "off");
  EXPECT_TRUE(load_config_json("{}"));
  struct Case {
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {"[1,2]", "invalid type: sequence, expected a map"},
      {"\"text\"", "invalid type: string \"text\", expected a map"},
      {"{} {}", "parse error"},
      {"{\"a\":1} x", "parse error"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"", "parse error"},
  };
  for (const Case& c : cases) {
    auto r = load_config_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
}

TEST(ConfigJson, PrettyFormSortsMembersAndHasNoFinalLineBreak) {
  json::Json obj = {{"usageReport", true}, {"remote", false}, {"audit", "on"}};
  EXPECT_EQ(write_json_pretty(obj),
            "{\n  \"audit\": \"on\",\n  \"remote\": false,\n  \"usageReport\": true\n}");
  EXPECT_EQ(write_json_pretty(json::Json::object()), "{}");
  json::Json nested = {{"b", {{"y", 1}, {"x", json::Json::array({1, 2})}}}, {"B", "upper first"}};
  EXPECT_EQ(write_json_pretty(nested),
            "{\n  \"B\": \"upper first\",\n  \"b\": {\n    \"x\": [\n      1,\n      2\n    ],\n"
            "    \"y\": 1\n  }\n}");
}

}  // namespace
}  // namespace quarlo
