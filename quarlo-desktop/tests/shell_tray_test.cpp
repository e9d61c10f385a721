// The program's tray item on a session bus with no tray host: it starts,
// exports its indicator, and the icon the first poll sets is a file in the
// icon folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop_harness.h"
#include "lib/files.h"

namespace quarlo::test {
namespace {

class ShellTray : public testing::Test {
 protected:
  void SetUp() override {
    if (!desk_.ok()) GTEST_SKIP() << desk_.why();
  }

  // One property of the indicator, as gdbus prints it: "(<'value'>,)".
  std::string property(const std::string& name) const {
    auto r = run_process({"gdbus", "call", "--session", "--dest", "com.orvane.quarlo.desktop", "--object-path",
                          "/org/ayatana/NotificationItem/main_tray", "--method",
                          "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name},
                         {{"DBUS_SESSION_BUS_ADDRESS", desk_.environment().at("DBUS_SESSION_BUS_ADDRESS")}});
    return r.status == 0 ? r.out : "(failed: " + r.err + ")";
  }

  DesktopDesk desk_;
};

TEST_F(ShellTray, StartsWithItsIndicatorAndTheFirstPollsIcon) {
  DesktopProcess app(desk_);
  ASSERT_TRUE(app.wait_window()) << app.errors();
  EXPECT_EQ(property("Id"), "(<'main-tray'>,)\n");
  EXPECT_EQ(property("Category"), "(<'ApplicationStatus'>,)\n");
  // A poll finds the daemon the program runs (until it serves, polls find
  // it stopped), and the default theme is a light one.
  ASSERT_TRUE(wait_until([&] { return property("IconName") == "(<'quarlo-tray-running-light'>,)\n"; },
                         std::chrono::seconds(60)))
      << property("IconName") << app.errors();
  const std::string dir = canonical_path(desk_.home()).value_or(desk_.home()) + "/.cache/com.orvane.quarlo.desktop";
  EXPECT_EQ(property("IconThemePath"), "(<'" + dir + "'>,)\n");
  EXPECT_EQ(property("Title"), "(<'Quarlo \u2014 running \u00b7 0 sessions \u00b7 0 devices'>,)\n");
  EXPECT_EQ(::access((dir + "/quarlo-tray-running-light.png").c_str(), R_OK), 0);
  EXPECT_EQ(file_mode(dir) & 0777, 0700u);

  // The middle click (the indicator's secondary activation) chooses "Open
  // Quarlo": a window taken off the screen comes back.
  auto window = app.wait_window();
  ASSERT_TRUE(window);
  desk_.run_x({"xdotool", "windowunmap", "--sync", window->id});
  ASSERT_TRUE(wait_until([&] {
    auto w = desk_.window_named("Quarlo");
    return w && !w->viewable;
  }));
  auto r = run_process({"gdbus", "call", "--session", "--dest", "com.orvane.quarlo.desktop", "--object-path",
                        "/org/ayatana/NotificationItem/main_tray", "--method",
                        "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"},
                       {{"DBUS_SESSION_BUS_ADDRESS", desk_.environment().at("DBUS_SESSION_BUS_ADDRESS")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(wait_until([&] {
    auto w = desk_.window_named("Quarlo");
    return w && w->viewable;
  }, std::chrono::seconds(30)));

  const std::string errors = app.errors();
  for (const char* bad : {"CRITICAL", "ERROR", "fatal", "WARNING"})
    EXPECT_EQ(errors.find(bad), std::string::npos) << errors;
  EXPECT_EQ(app.terminate(), 0) << app.errors();
}

}  // namespace
}  // namespace quarlo::test
