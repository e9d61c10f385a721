// Keep-awake: the settings readers, the status object, the settings object
// the routes answer, and letting everything go when the daemon stops.
#include "foundation/keep_awake.h"

#include <gtest/gtest.h>

#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;
using namespace std::chrono_literals;

// A back end that only counts what it is asked to do.
struct CountingBackend final : KeepAwakeBackend {
  int* releases;
  explicit CountingBackend(int* r) : releases(r) {}
  std::string_view name() const override { return "counting"; }
  Status acquire() override { return {}; }
  void release() override { ++*releases; }
  PowerSource power_source() override { return PowerSource::kAc; }
  bool is_still_held() override { return true; }
  void declare_activity() override {}
};

class KeepAwakeTest : public testing::Test {
 protected:
  test::TempHome home;
  test::SettingsEnv env;
  int releases = 0;
  KeepAwake keep_awake{std::make_unique<CountingBackend>(&releases)};
  const MonoTime now = MonoTime(std::chrono::hours(1000));
};

TEST_F(KeepAwakeTest, SettingReaders) {
  struct Case {
    std::optional<std::string> value;
    std::string setting;
  };
  const Case settings[] = {{std::nullopt, "on-ac-only"}, {"on", "on"},   {" off ", "off"},
                           {"ON", "on-ac-only"},         {"", "on-ac-only"},
                           {"on-ac-only", "on-ac-only"}, {"\xff", "on-ac-only"}};
  for (const auto& c : settings) {
    test::ScopedEnv v("QUARLO_KEEP_AWAKE", c.value);
    EXPECT_EQ(keep_awake_setting_text(keep_awake_setting()), c.setting) << c.value.value_or("-");
  }
  const Case modes[] = {{std::nullopt, "activity"}, {" always\t", "always"},
                        {"Always", "activity"},     {"activity", "activity"}};
  for (const auto& c : modes) {
    test::ScopedEnv v("QUARLO_KEEP_AWAKE_MODE", c.value);
    EXPECT_EQ(keep_awake_mode_text(keep_awake_mode()), c.setting) << c.value.value_or("-");
  }
  struct Minutes {
    std::optional<std::string> value;
    std::uint32_t minutes;
  };
  const Minutes holds[] = {{std::nullopt, 30}, {"0", 30},    {"1441", 30}, {"2.5", 30},
                           {"abc", 30},        {"+45", 45},  {" 45 ", 45}, {"1", 1},
                           {"1440", 1440},     {"-5", 30},   {"++5", 30},
                           {"99999999999999999999999", 30}};
  for (const auto& c : holds) {
    test::ScopedEnv v("QUARLO_KEEP_AWAKE_HOLD_MINUTES", c.value);
    EXPECT_EQ(keep_awake_hold_minutes(), c.minutes) << c.value.value_or("-");
  }
}

TEST_F(KeepAwakeTest, FreshStateIsIdle) {
  EXPECT_EQ(keep_awake_status_json(keep_awake, now), (Json{{"busy", 0},
                                                          {"holdMinutes", 30},
                                                          {"mode", "activity"},
                                                          {"setting", "on-ac-only"},
                                                          {"state", "idle"},
                                                          {"viewers", 0}}));
}

TEST_F(KeepAwakeTest, OffHidesTheControllersStateAndReason) {
  {
    auto d = keep_awake.lock();
    d->state = KeepAwakeState::kUnavailable;
    d->reason = "denied";
    d->busy = 2;
  }
  Json status = keep_awake_status_json(keep_awake, now);
  EXPECT_EQ(status["state"], "unavailable");
  EXPECT_EQ(status["reason"], "denied");
  EXPECT_EQ(status["busy"], 2);

  test::ScopedEnv off("QUARLO_KEEP_AWAKE", "off");
  status = keep_awake_status_json(keep_awake, now);
  EXPECT_EQ(status["state"], "off");
  EXPECT_EQ(status["setting"], "off");
  EXPECT_FALSE(status.contains("reason"));
}

TEST_F(KeepAwakeTest, ReleaseCountdownOnlyWhileHoldingForPastActivity) {
  test::ScopedEnv hold("QUARLO_KEEP_AWAKE_HOLD_MINUTES", "2");
  {
    auto d = keep_awake.lock();
    d->state = KeepAwakeState::kHolding;
    d->held = true;
    d->last_busy = now - 30500ms;
  }
  // 120 s of hold, 30.5 s gone: 89.5 s left, rounded down.
  EXPECT_EQ(keep_awake_status_json(keep_awake, now)["releaseInSec"], 89);
  EXPECT_EQ(keep_awake_status_json(keep_awake, now + 200s)["releaseInSec"], 0) << "never below 0";

  struct Case {
    const char* what;
    std::function<void(KeepAwakeData&)> change;
  };
  const Case hidden[] = {
      {"busy", [](KeepAwakeData& d) { d.busy = 1; }},
      {"viewed", [](KeepAwakeData& d) { d.viewers = 1; }},
      {"never busy", [](KeepAwakeData& d) { d.last_busy.reset(); }},
      {"not holding", [](KeepAwakeData& d) { d.state = KeepAwakeState::kPaused; }},
  };
  for (const auto& c : hidden) {
    KeepAwakeData saved;
    {
      auto d = keep_awake.lock();
      saved.busy = d->busy;
      saved.viewers = d->viewers;
      saved.last_busy = d->last_busy;
      saved.state = d->state;
      c.change(*d);
    }
    EXPECT_FALSE(keep_awake_status_json(keep_awake, now).contains("releaseInSec")) << c.what;
    auto d = keep_awake.lock();
    d->busy = saved.busy;
    d->viewers = saved.viewers;
    d->last_busy = saved.last_busy;
    d->state = saved.state;
  }
  test::ScopedEnv always("QUARLO_KEEP_AWAKE_MODE", "always");
  EXPECT_FALSE(keep_awake_status_json(keep_awake, now).contains("releaseInSec"));
}

TEST_F(KeepAwakeTest, SettingsObjectForTheRoutes) {
  test::ScopedEnv mode("QUARLO_KEEP_AWAKE_MODE", "always");
  test::ScopedEnv keep("QUARLO_KEEP_AWAKE", "on");
  Json s = keep_awake_settings_json(keep_awake, false);
  EXPECT_EQ(json::dump(s),
            R"({"canEdit":false,"holdMinutesRange":{"max":1440,"min":1},"locked":[],)"
            R"("settings":{"keepAwake":"on","keepAwakeHoldMinutes":30,"keepAwakeMode":"always"},)"
            R"("status":{"busy":0,"holdMinutes":30,"mode":"always","setting":"on","state":"idle","viewers":0}})");
  EXPECT_EQ(keep_awake_settings_json(keep_awake, true)["canEdit"], true);
}

TEST_F(KeepAwakeTest, StopReleasesAndForgets) {
  {
    auto d = keep_awake.lock();
    d->held = true;
    d->state = KeepAwakeState::kHolding;
    d->last_busy = now;
    d->working_since["s1"] = now;
    d->busy = 1;
  }
  keep_awake.stop();
  EXPECT_EQ(releases, 1);
  auto d = keep_awake.lock();
  EXPECT_FALSE(d->held);
  EXPECT_EQ(d->state, KeepAwakeState::kIdle);
  EXPECT_FALSE(d->last_busy);
  EXPECT_TRUE(d->working_since.empty());
}

TEST_F(KeepAwakeTest, StopWithNothingHeldCallsNoRelease) {
  keep_awake.stop();
  EXPECT_EQ(releases, 0);
}

}  // namespace
}  // namespace quarlo
