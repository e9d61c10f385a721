// Whether a restored window still lies on a screen.
#include "quarlo-desktop/src/lib/placement.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quarlo::desktop {
namespace {

TEST(Placement, AWindowNeedsItsTopEdgeAndEnoughOfItOnOneMonitor) {
  const ScreenRect monitor{0, 0, 1920, 1080};
  struct Case {
    ScreenRect window;
    bool on;
    const char* why;
  };
  const Case cases[] = {
      {{100, 100, 800, 600}, true, "well inside"},
      {{100, -30, 800, 600}, false, "top edge above the monitor, most of it visible"},
      {{100, 0, 800, 600}, true, "top edge on the monitor's first row"},
      {{100, 1021, 800, 100}, false, "59 rows below the top edge"},
      {{100, 1020, 800, 100}, true, "60 rows below the top edge"},
      {{100, 1080, 800, 100}, false, "top edge just below the monitor"},
      {{100, 1000, 800, 59}, false, "a window shorter than 60 rows"},
      {{1801, 100, 800, 600}, false, "119 columns of overlap on the right"},
      {{1800, 100, 800, 600}, true, "120 columns on the right"},
      {{-681, 100, 800, 600}, false, "119 columns on the left"},
      {{-680, 100, 800, 600}, true, "120 columns on the left"},
      {{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
        std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
       false, "no overflow at the limits"},
      {{std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max(), 600}, false,
       "a huge window far to the left"},
  };
  for (const auto& c : cases) {
    const std::vector<ScreenRect> monitors{monitor};
    EXPECT_EQ(window_on_screen(c.window, monitors), c.on) << c.why;
  }
  EXPECT_FALSE(window_on_screen({100, 100, 800, 600}, {}));
}

TEST(Placement, AnyMonitorMayHoldIt) {
  const std::vector<ScreenRect> two{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
  // Off the first, on the second (whose top lies higher).
  EXPECT_TRUE(window_on_screen({2000, -100, 800, 600}, two));
  EXPECT_FALSE(window_on_screen({2000, -100, 800, 600}, std::vector<ScreenRect>{two[0]}));
  // Its top edge on the second monitor, but only 100 columns of it there.
  EXPECT_FALSE(window_on_screen({3100, 500, 800, 200}, two));
}

}  // namespace
}  // namespace quarlo::desktop
