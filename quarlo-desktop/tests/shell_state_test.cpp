// The window's state across launches.
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop_harness.h"

namespace quarlo::test {
namespace {

class ShellState : public testing::Test {
 protected:
  void SetUp() override {
    if (!desk_.ok()) GTEST_SKIP() << desk_.why();
    path_ = desk_.home() + "/.config/com.orvane.quarlo.desktop/.window-state.json";
  }
  static void expect_at(const WindowInfo& w, int width, int height, int x, int y) {
    EXPECT_EQ(w.width, width);
    EXPECT_EQ(w.height, height);
    EXPECT_EQ(w.x, x);
    EXPECT_EQ(w.y, y);
  }
  nlohmann::json saved() const {
    auto j = nlohmann::json::parse(file_text(path_), nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  DesktopDesk desk_;
  std::string path_;
};

TEST_F(ShellState, SizeAndPlaceComeBackAtTheNextLaunch) {
  {
    DesktopProcess app(desk_);
    auto win = app.wait_window();
    ASSERT_TRUE(win);
    desk_.run_x({"xdotool", "windowsize", "--sync", win->id, "900", "600"});
    desk_.run_x({"xdotool", "windowmove", "--sync", win->id, "100", "120"});
    // Written half a second after the last change.
    EXPECT_TRUE(wait_until([&] {
      auto s = saved();
      return s.is_object() && s.value("width", 0) == 900 && s.value("height", 0) == 600 &&
             s.value("x", 0) == 100 && s.value("y", 0) == 120;
    }, std::chrono::seconds(30))) << file_text(path_);
    EXPECT_EQ(app.terminate(), 0) << app.errors();
  }
  EXPECT_EQ(file_mode(path_), 0600u);
  EXPECT_EQ(saved()["maximized"], false);
  EXPECT_EQ(saved()["decorated"], true);

  DesktopProcess again(desk_);
  auto win = again.wait_window();
  ASSERT_TRUE(win);
  expect_at(*win, 900, 600, 100, 120);
}

TEST_F(ShellState, ADamagedFileGivesTheDefaultsAndIsKept) {
  put_file(path_, "{\"width\": 900, damaged");
  {
    DesktopProcess app(desk_);
    auto win = app.wait_window();
    ASSERT_TRUE(win);
    expect_at(*win, 1180, 760, 370, 220);  // the defaults: centred
    EXPECT_EQ(app.terminate(), 0) << app.errors();
  }
  auto kept = damaged_copies(path_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], "{\"width\": 900, damaged");
  EXPECT_EQ(saved().value("width", 0), 1180);
}

}  // namespace
}  // namespace quarlo::test
