// What the tray item shows, without GTK: the glyph and the status dots as
// 44 × 44 RGBA rasters, the icon made of the two as PNG, and the tooltip
// text of a status.
//
// Rasters: 4 bytes a pixel (red, green, blue, alpha), rows from the top,
// 176 bytes a row. Pixel (c, r) has its centre at (c + 0.5, r + 0.5), y
// growing downwards. Every shape is anti-aliased by its signed distance d
// at the pixel centre (negative inside): coverage clamp(0.5 − d, 0, 1),
// in single precision.
//
// Threads: any. Each raster is computed once, by whichever thread first
// asks, and kept for the life of the process.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/status_poller.h"

namespace quarlo::desktop {

inline constexpr int kTrayIconSide = 44;
inline constexpr std::size_t kTrayRasterBytes = kTrayIconSide * kTrayIconSide * 4;

using TrayRaster = std::array<std::uint8_t, kTrayRasterBytes>;

// The head outline with ears and a visor with two eye slots, notched at the
// lower right for the dot. Colour channels 0; only alpha carries the shape.
const TrayRaster& menu_bar_glyph();

// The kind's dot in the glyph's notch: a disc of radius 7.2, or for
// `stopped` a ring with a transparent centre of radius about 4.2; fully
// transparent elsewhere.
const TrayRaster& status_dot_raster(StatusKind kind);

// The glyph filled white on a dark theme and black on a light one, with the
// kind's dot drawn over it.
TrayRaster tray_icon_raster(StatusKind kind, TrayTheme theme);

// PNG bytes of a raster: 44 × 44, 8 bits a channel, RGBA, no interlace.
Result<std::string> encode_tray_png(const TrayRaster& raster);

// The icon's file name: quarlo-tray-<kind>-<dark|light>.png, and the same
// without ".png", the name the icon theme path finds it by.
std::string tray_icon_name(StatusKind kind, TrayTheme theme);
std::string tray_icon_file_name(StatusKind kind, TrayTheme theme);

// The tooltip of a status, e.g. "Quarlo — running · 2 sessions · 1 device".
std::string tray_tooltip(const TrayStatus& status);

}  // namespace quarlo::desktop
