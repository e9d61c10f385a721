// The tray icon's rasters against values worked out by hand from the
// shapes' distance formulas, its PNG read back with libpng, and the
// tooltip texts.
#include "quarlo-desktop/src/lib/tray_raster/tray_raster.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <vector>

namespace quarlo::desktop {
namespace {

using Rgba = std::array<int, 4>;

Rgba pixel(const TrayRaster& r, int c, int row) {
  const std::size_t i = static_cast<std::size_t>(row * kTrayIconSide + c) * 4;
  return {r[i], r[i + 1], r[i + 2], r[i + 3]};
}
int alpha(const TrayRaster& r, int c, int row) { return pixel(r, c, row)[3]; }

constexpr StatusKind kKinds[] = {StatusKind::kRunning, StatusKind::kAttention, StatusKind::kStopped,
                                 StatusKind::kConnecting};

TEST(TrayRaster, GlyphIsAlphaOnlyAndHasItsShape) {
  const TrayRaster& g = menu_bar_glyph();
  EXPECT_EQ(g.size(), 7744u);
  for (std::size_t i = 0; i < g.size(); i += 4) {
    ASSERT_EQ(g[i], 0) << i;
    ASSERT_EQ(g[i + 1], 0) << i;
    ASSERT_EQ(g[i + 2], 0) << i;
  }
  struct Case {
    int c, r, alpha;
    const char* what;
  } cases[] = {
      {22, 4, 0, "above the head"},   {22, 5, 255, "the head's top edge"},
      {21, 20, 255, "the visor between the eyes"}, {18, 20, 0, "the left eye"},
      {10, 20, 0, "between the visor and the ring"}, {5, 21, 255, "the left ear"},
      {35, 35, 0, "the notch"},
  };
  for (const auto& k : cases) EXPECT_EQ(alpha(g, k.c, k.r), k.alpha) << k.what << " (" << k.c << "," << k.r << ")";
  // Computed once and kept.
  EXPECT_EQ(&menu_bar_glyph(), &g);
}

TEST(TrayRaster, DotsHaveTheirColoursAndShapes) {
  for (StatusKind k : kKinds) EXPECT_EQ(status_dot_raster(k).size(), 7744u);
  const TrayRaster& running = status_dot_raster(StatusKind::kRunning);
  EXPECT_EQ(pixel(running, 35, 35), (Rgba{48, 209, 88, 255}));
  EXPECT_EQ(alpha(running, 42, 35), 100);
  EXPECT_EQ(pixel(running, 43, 35), (Rgba{0, 0, 0, 0}));

  // A ring: transparent in the middle, its edges anti-aliased.
  const TrayRaster& stopped = status_dot_raster(StatusKind::kStopped);
  EXPECT_EQ(pixel(stopped, 35, 35), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(alpha(stopped, 39, 35), 156);
  EXPECT_EQ(alpha(stopped, 31, 35), 3);
  EXPECT_EQ(alpha(stopped, 40, 35), 255);
  EXPECT_EQ(pixel(stopped, 40, 35), (Rgba{255, 69, 58, 255}));

  EXPECT_EQ(pixel(status_dot_raster(StatusKind::kAttention), 35, 35), (Rgba{255, 159, 10, 255}));
  EXPECT_EQ(pixel(status_dot_raster(StatusKind::kConnecting), 35, 35), (Rgba{152, 158, 166, 255}));
  EXPECT_EQ(&status_dot_raster(StatusKind::kRunning), &running);
}

TEST(TrayRaster, NoDotOverlapsTheGlyph) {
  const TrayRaster& g = menu_bar_glyph();
  for (StatusKind k : kKinds) {
    const TrayRaster& dot = status_dot_raster(k);
    int dot_pixels = 0;
    for (std::size_t i = 3; i < g.size(); i += 4) {
      if (dot[i] > 0) ++dot_pixels;
      ASSERT_FALSE(g[i] > 0 && dot[i] > 0) << status_kind_name(k) << " at byte " << i;
    }
    EXPECT_GT(dot_pixels, 50) << status_kind_name(k);
  }
}

std::vector<std::uint8_t> decode_rgba(const std::string& bytes, png_uint_32& width, png_uint_32& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return out;
}

TEST(TrayRaster, IconPngIsTheGlyphInTheThemesColourWithTheDotOnTop) {
  for (TrayTheme theme : {TrayTheme::kDark, TrayTheme::kLight}) {
    const int fill = theme == TrayTheme::kDark ? 255 : 0;
    for (StatusKind k : kKinds) {
      SCOPED_TRACE(tray_icon_file_name(k, theme));
      auto png = encode_tray_png(tray_icon_raster(k, theme));
      ASSERT_TRUE(png) << png.error();
      png_uint_32 w = 0, h = 0;
      auto rgba = decode_rgba(*png, w, h);
      ASSERT_EQ(w, 44u);
      ASSERT_EQ(h, 44u);
      ASSERT_EQ(rgba.size(), 7744u);
      const TrayRaster& g = menu_bar_glyph();
      const TrayRaster& dot = status_dot_raster(k);
      for (std::size_t i = 0; i < rgba.size(); i += 4) {
        const Rgba got{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
        Rgba want{0, 0, 0, 0};
        if (dot[i + 3] > 0)
          want = {dot[i], dot[i + 1], dot[i + 2], dot[i + 3]};
        else if (g[i + 3] > 0)
          want = {fill, fill, fill, g[i + 3]};
        ASSERT_EQ(got, want) << "byte " << i;
      }
    }
  }
  EXPECT_EQ(tray_icon_file_name(StatusKind::kRunning, TrayTheme::kDark), "quarlo-tray-running-dark.png");
  EXPECT_EQ(tray_icon_name(StatusKind::kConnecting, TrayTheme::kLight), "quarlo-tray-connecting-light");
}

TEST(TrayRaster, TooltipTexts) {
  auto status = [](StatusKind kind, std::vector<std::string> ids, std::optional<std::uint32_t> sessions,
                   std::optional<std::uint32_t> devices) {
    TrayStatus t;
    t.kind = kind;
    t.attention_session_ids = std::move(ids);
    t.sessions = sessions;
    t.devices = devices;
    return t;
  };
  struct Case {
    TrayStatus status;
    const char* text;
  } cases[] = {
      {status(StatusKind::kAttention, {}, 2, 1), "Quarlo \u2014 an agent is waiting on you"},
      {status(StatusKind::kAttention, {"s1"}, 2, 1), "Quarlo \u2014 s1 is waiting on you"},
      {status(StatusKind::kAttention, {"a", "b", "c"}, 3, 1), "Quarlo \u2014 3 sessions are waiting on you"},
      {status(StatusKind::kStopped, {}, {}, {}), "Quarlo \u2014 stopped"},
      {status(StatusKind::kConnecting, {}, {}, {}), "Quarlo \u2014 connecting\u2026"},
      {status(StatusKind::kRunning, {}, 1, {}), "Quarlo \u2014 running \u00b7 1 session \u00b7 0 devices"},
      {status(StatusKind::kRunning, {}, {}, 1), "Quarlo \u2014 running \u00b7 0 sessions \u00b7 1 device"},
      {status(StatusKind::kRunning, {}, 2, 1), "Quarlo \u2014 running \u00b7 2 sessions \u00b7 1 device"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.status), c.text);
  // The exact bytes of the three marks.
  EXPECT_EQ(tray_tooltip(status(StatusKind::kConnecting, {}, {}, {})),
            "Quarlo \xE2\x80\x94 connecting\xE2\x80\xA6");
  EXPECT_EQ(tray_tooltip(status(StatusKind::kRunning, {}, 1, 1)),
            "Quarlo \xE2\x80\x94 running \xC2\xB7 1 session \xC2\xB7 1 device");
}

}  // namespace
}  // namespace quarlo::desktop
