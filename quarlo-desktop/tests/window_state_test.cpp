// The window-state file.
#include <gtest/gtest.h>

#include "quarlo-desktop/src/lib/window_state.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

TEST(WindowStateFile, SavedStateReadsBackWithMode0600) {
  test::TempDir dir;
  const std::string path = dir.file("config/app/.window-state.json");  // folders made
  WindowState s;
  s.width = 900;
  s.height = 600;
  s.x = 100;
  s.y = -20;
  s.maximized = true;
  s.decorated = false;
  ASSERT_TRUE(save_window_state(path, s));
  EXPECT_EQ(test::file_mode(path), 0600u);
  auto back = load_window_state(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 900);
  EXPECT_EQ(back->height, 600);
  EXPECT_EQ(back->x, 100);
  EXPECT_EQ(back->y, -20);
  EXPECT_TRUE(back->maximized);
  EXPECT_FALSE(back->fullscreen);
  EXPECT_FALSE(back->decorated);

  // Without a position (a display that gives none) none is written.
  s.x.reset();
  s.y.reset();
  ASSERT_TRUE(save_window_state(path, s));
  EXPECT_EQ(test::file_text(path).find("\"x\""), std::string::npos);
  EXPECT_FALSE(load_window_state(path)->x);
}

TEST(WindowStateFile, DamagedFilesGiveTheDefaultsAndAreKeptAside) {
  const char* damaged[] = {
      "{not json",
      R"({"width":0,"height":600,"maximized":false,"fullscreen":false,"visible":true,"decorated":true})",
      R"({"width":900,"height":600,"x":5,"maximized":false,"fullscreen":false,"visible":true,"decorated":true})",
      R"({"width":900,"height":600,"maximized":false,"fullscreen":false,"visible":true})",
      R"({"width":900,"width":901,"height":600,"maximized":false,"fullscreen":false,"visible":true,"decorated":true})",
  };
  for (const char* text : damaged) {
    test::TempDir dir;
    const std::string path = dir.file(".window-state.json");
    test::put_file(path, text);
    EXPECT_FALSE(load_window_state(path)) << text;
    WindowState s;
    s.width = 800;
    s.height = 500;
    ASSERT_TRUE(save_window_state(path, s));
    auto kept = test::damaged_copies(path);
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(kept[0], text);
    EXPECT_EQ(load_window_state(path)->width, 800);
  }
  test::TempDir dir;
  EXPECT_FALSE(load_window_state(dir.file("missing.json")));
}

}  // namespace
}  // namespace quarlo::desktop
