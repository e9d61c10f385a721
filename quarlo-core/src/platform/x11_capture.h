// Window pictures on an X11 display, in place of the macOS screen capture
// and window list programs: the display named by DISPLAY (with the
// authority XAUTHORITY names, else ~/.Xauthority), read through libxcb.
// XWayland windows count; a Wayland session without XWayland, or a daemon
// started without DISPLAY, has no display here.
//
// Threads: every X call runs on one dedicated thread; a caller waits at
// most kX11CallLimit for it, and while an earlier call is stuck (a server
// that stopped answering: xcb itself never times out, connection set-up
// included) later calls fail at once. Each call opens its own connection
// and closes it; no X state outlives a call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/picture.h"
#include "lib/result.h"

namespace quarlo {

inline constexpr auto kX11CallLimit = std::chrono::seconds(5);

struct X11Window {
  std::uint64_t id = 0;
  std::string app;    // the class part of WM_CLASS
  std::string title;  // _NET_WM_NAME, else WM_NAME read as Latin-1
  bool operator==(const X11Window&) const = default;
};

// A display answers a connection.
bool x11_display_reachable();

// The windows a user sees, front to back: with a window manager those of
// its stacking list that are viewable and of the normal or dialog type;
// without one the root's viewable children. Window 0 never; nothing when
// anything fails.
std::vector<X11Window> x11_list_windows();

// The part of the window that lies on the screen, as RGB (24- and 32-bit
// true-colour visuals). Fails for any X error, another visual, a picture
// beyond the picture bounds, or a display that does not answer in time.
Result<RgbPicture> x11_capture_window(std::uint64_t window);

// How a Z-pixmap image holds its pixels.
struct X11PixelLayout {
  int bytes_per_pixel = 4;  // 3 or 4
  bool lsb_first = true;    // the server's image byte order
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
};
// Rows of `stride` bytes turned into RGB, each channel scaled to 8 bits
// from its mask (an empty mask gives 0).
RgbPicture x11_pixels_to_rgb(const std::uint8_t* data, std::size_t stride, std::uint32_t width,
                             std::uint32_t height, const X11PixelLayout& layout);

// The MIT-MAGIC-COOKIE-1 of an Xauthority file's bytes for a display
// number on this host (or a wildcard entry); nothing when there is none.
std::optional<std::string> xauthority_cookie(std::string_view file, std::string_view host,
                                             int display);

}  // namespace quarlo
