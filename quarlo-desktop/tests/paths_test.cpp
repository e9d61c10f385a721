// The desktop's folders.
#include <gtest/gtest.h>

#include "quarlo-desktop/src/lib/desktop_paths.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

TEST(DesktopPaths, FoldersUnderHomeByDefault) {
  test::ScopedEnv home("HOME", "/home/ada");
  test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  auto p = desktop_paths();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->home, "/home/ada");
  EXPECT_EQ(p->data_dir, "/home/ada/.quarlo");
  EXPECT_EQ(p->config_dir, "/home/ada/.config/com.orvane.quarlo.desktop");
  EXPECT_EQ(p->log_dir, "/home/ada/.local/state/com.orvane.quarlo.desktop");
  EXPECT_EQ(p->app_data_dir, "/home/ada/.local/share/com.orvane.quarlo.desktop");
  EXPECT_EQ(window_state_path(*p), "/home/ada/.config/com.orvane.quarlo.desktop/.window-state.json");
}

TEST(DesktopPaths, AbsoluteXdgFoldersCountAndRelativeOnesAreIgnored) {
  test::ScopedEnv home("HOME", "/home/ada");
  test::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  test::ScopedEnv state("XDG_STATE_HOME", "state");  // relative: ignored
  test::ScopedEnv data("XDG_DATA_HOME", "");         // empty: ignored
  auto p = desktop_paths();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->config_dir, "/cfg/com.orvane.quarlo.desktop");
  EXPECT_EQ(p->log_dir, "/home/ada/.local/state/com.orvane.quarlo.desktop");
  EXPECT_EQ(p->app_data_dir, "/home/ada/.local/share/com.orvane.quarlo.desktop");
  // The data folder is the daemon's, never moved by XDG variables.
  EXPECT_EQ(p->data_dir, "/home/ada/.quarlo");
}

TEST(DesktopPaths, EmptyHomeFallsBackToTheAccount) {
  test::ScopedEnv home("HOME", "");
  auto account = account_home();
  auto p = desktop_paths();
  ASSERT_EQ(p.has_value(), account.has_value());
  if (p) {
    EXPECT_EQ(p->home, *account);
    EXPECT_EQ(p->data_dir, *account + "/.quarlo");
  }
}

}  // namespace
}  // namespace quarlo::desktop
