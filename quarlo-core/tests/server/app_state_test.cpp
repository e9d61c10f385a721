// The settings the daemon reads once at start.
#include "server/app_state.h"

#include <gtest/gtest.h>

#include "foundation/policy.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

TEST(StartSettings, PreviewPortAndTheAllowWriteFlag) {
  using V = std::optional<std::string>;
  struct Case {
    V preview;
    std::uint16_t port;
  };
  for (const Case& c : {Case{std::nullopt, 0}, Case{"5173", 5173}, Case{"+5173", 5173},
                        Case{"", 0}, Case{" 5173", 0}, Case{"65536", 0}}) {
    test::ScopedEnv p("QUARLO_PREVIEW_PORT", c.preview);
    EXPECT_EQ(read_start_settings().preview_port, c.port) << c.preview.value_or("(unset)");
  }
  struct Flag {
    V allow, older;
    bool want;
  };
  const Flag flags[] = {
      {std::nullopt, std::nullopt, true}, {"1", std::nullopt, true},
      {"off", std::nullopt, false},       {" false ", std::nullopt, false},
      {"no", "yes", true},                {"0", "true", true},
      {"off", "True", false},             {"Off", std::nullopt, true},  // exact words only
      {"false", "2", false},              {"junk", "0", true},
  };
  for (const auto& f : flags) {
    test::ScopedEnv a("QUARLO_ALLOW_WRITE", f.allow);
    test::ScopedEnv b("QUARLO_ALLOW_WRITES", f.older);
    EXPECT_EQ(read_start_settings().allow_write, f.want)
        << f.allow.value_or("(unset)") << " / " << f.older.value_or("(unset)");
  }
}

TEST(StartSettings, TheOlderNameNeverGetsAroundAnAdministratorsLock) {
  test::TempHome home;
  test::SettingsEnv env;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(apply_admin_policy(json::Json{{"allowWrite", false}}));
  testing::internal::GetCapturedStdout();
  test::ScopedEnv older("QUARLO_ALLOW_WRITES", "1");
  EXPECT_FALSE(read_start_settings().allow_write);
  clear_setting_locks();
  EXPECT_TRUE(read_start_settings().allow_write) << "without the lock the older name counts";
}

TEST(AppState, StartsWithNoListenPortAndAnUnsetShutdownSignal) {
  test::TempHome home;
  AppState s("tok", DeviceTable{}, {.settings = {.preview_port = 5173, .allow_write = false}});
  EXPECT_EQ(s.listen_port.load(), 0);
  EXPECT_EQ(s.preview_port, 5173);
  EXPECT_FALSE(s.allow_write);
  EXPECT_FALSE(s.shutdown.is_set());
  EXPECT_EQ(s.auth.admin_token(), "tok");
}

TEST(AppState, OwnApiPortIsTheBoundPortElsePortElseTheDefault) {
  test::TempHome home;
  AppState s("tok", DeviceTable{});
  using V = std::optional<std::string>;
  struct Case {
    V port;
    std::uint16_t want;
  };
  for (const Case& c : {Case{std::nullopt, 38787}, Case{"4100", 4100}, Case{"+4100", 4100},
                        Case{"0", 0}, Case{"x", 38787}, Case{"70000", 38787}}) {
    test::ScopedEnv p("PORT", c.port);
    EXPECT_EQ(own_api_port(s), c.want) << c.port.value_or("(unset)");
  }
  s.listen_port = 40123;
  test::ScopedEnv p("PORT", "4100");
  EXPECT_EQ(own_api_port(s), 40123);
}

}  // namespace
}  // namespace quarlo
