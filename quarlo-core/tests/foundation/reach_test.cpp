// config.json reading and the pretty written form, the remote-access switch
// and the published remote-access status.
#include "foundation/reach.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/home.h"
#include "lib/spawn.h"
#include "support/test_support.h"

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

namespace quarlo {
namespace {

TEST(RemoteSwitch, OnlyTheJsonValueTrueTurnsItOn) {
  test::TempHome home;
  EXPECT_FALSE(config_remote_switch());
  struct Case {
    const char* text;
    bool on;
  };
  const Case cases[] = {
      {R"({"remote": true})", true},    {R"({"remote": "true"})", false},
      {R"({"remote": 1})", false},      {R"({"remote": false})", false},
      {R"({"audit": true})", false},    {R"([{"remote": true}])", false},
      {R"({"remote": true)", false},    {R"({"remote": true} {})", false},
  };
  for (const auto& c : cases) {
    test::put_file(config_json_path(), c.text);
    EXPECT_EQ(config_remote_switch(), c.on) << c.text;
  }
}

TEST(RemoteStatus, ConnectedOnlyWhenOnAndItsWriterLives) {
  test::TempHome home;
  EXPECT_FALSE(load_remote_status());
  EXPECT_FALSE(remote_access_connected());
  auto write = [](const std::string& text) { test::put_file(remote_status_path(), text); };

  const std::string me = std::to_string(::getpid());
  write(R"({"state":"on","hostname":"m-ab.t.example","pid":)" + me + "}");
  auto r = load_remote_status();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "on");
  EXPECT_EQ(r->hostname, "m-ab.t.example");
  EXPECT_EQ(r->reason, std::nullopt);
  EXPECT_EQ(r->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(remote_access_connected());

  // A writer that has exited.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  wait_exit_status(child);
  write(R"({"state":"on","pid":)" + std::to_string(child) + "}");
  EXPECT_FALSE(remote_access_connected());

  for (const char* text : {R"({"state":"on","pid":0})", R"({"state":"on"})",
                           R"({"state":"retrying","pid":1})",
                           // Beyond any pid: never read as a process group.
                           R"({"state":"on","pid":4294967295})"}) {
    write(text);
    EXPECT_TRUE(load_remote_status()) << text;
    EXPECT_FALSE(remote_access_connected()) << text;
  }
  for (const char* text :
       {R"({"pid":1})", R"({"state":5})", R"({"state":"on","reason":3})", R"({"state":"on","pid":-1})",
        R"({"state":"on","pid":4294967296})", R"({"state":"on","pid":1.0})", "not json"}) {
    write(text);
    EXPECT_FALSE(load_remote_status()) << text;
  }
  write(R"({"state":"off","reason":null,"hostname":null,"pid":4294967295,"other":[]})");
  EXPECT_TRUE(load_remote_status());
  EXPECT_FALSE(remote_access_connected());
}

}  // namespace
}  // namespace quarlo
