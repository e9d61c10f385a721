#include "quarlo-desktop/src/lib/placement.h"

#include <algorithm>

namespace quarlo::desktop {

bool window_on_screen(const ScreenRect& window, std::span<const ScreenRect> monitors) {
  // Sums of two 32-bit values are taken in 64 bits: no overflow, whatever
  // a damaged state file held.
  const std::int64_t x = window.x, y = window.y, w = window.width, h = window.height;
  for (const ScreenRect& m : monitors) {
    const std::int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
    const bool top_on = y >= my && y < my + mh;
    const bool tall_enough = std::min(my + mh, y + h) - y >= kMinOnScreenHeight;
    const bool wide_enough = std::min(mx + mw, x + w) - std::max(mx, x) >= kMinOnScreenWidth;
    if (top_on && tall_enough && wide_enough) return true;
  }
  return false;
}

}  // namespace quarlo::desktop
