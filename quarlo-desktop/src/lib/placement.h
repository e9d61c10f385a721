// Whether a restored window can be reached on the screens there are now:
// after a monitor was unplugged a saved position may lie off every screen,
// and the setup then centres the window. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace quarlo::desktop {

// A window's outer frame or a monitor, in physical pixels.
struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// The least of a window that must lie on one monitor: its top edge, this
// much of its height below that edge, and this much of its width.
inline constexpr std::int32_t kMinOnScreenHeight = 60;
inline constexpr std::int32_t kMinOnScreenWidth = 120;

// True when at least one monitor holds the window's top edge, 60 pixels of
// its height below that edge and 120 pixels of its width.
bool window_on_screen(const ScreenRect& window, std::span<const ScreenRect> monitors);

}  // namespace quarlo::desktop
