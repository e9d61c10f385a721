#include "quarlo-desktop/src/lib/tray_raster/tray_raster.h"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace quarlo::desktop {
namespace {

constexpr int kSide = kTrayIconSide;

float coverage(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

float length(float x, float y) { return std::sqrt(x * x + y * y); }

struct RoundedBox {
  float cx, cy, hx, hy, radius;
  float distance(float x, float y) const {
    const float qx = std::fabs(x - cx) - hx + radius;
    const float qy = std::fabs(y - cy) - hy + radius;
    return length(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - radius;
  }
  float cover(float x, float y) const { return coverage(distance(x, y)); }
};

// The dot and the glyph's notch share one centre.
constexpr float kDotX = 35.2f, kDotY = 35.2f;
constexpr float kNotchRadius = 10.6f;
constexpr float kDotRadius = 7.2f;
constexpr float kRingHoleRadius = 4.2f;

float dot_distance(float x, float y) { return length(x - kDotX, y - kDotY); }

// Half away from zero, then into 0..255.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

template <class F>
void for_each_pixel(F f) {
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c) f(static_cast<std::size_t>(r * kSide + c) * 4, c + 0.5f, r + 0.5f);
}

TrayRaster make_glyph() {
  constexpr RoundedBox head_outside{22, 20.6f, 16.2f, 15.6f, 13.6f};
  constexpr RoundedBox head_inside{22, 20.6f, 13.0f, 12.4f, 10.4f};
  constexpr RoundedBox left_ear{5.2f, 21.4f, 2.4f, 5.4f, 2.4f};
  constexpr RoundedBox right_ear{38.8f, 21.4f, 2.4f, 5.4f, 2.4f};
  constexpr RoundedBox visor{22, 20.6f, 9.4f, 7.4f, 6.0f};
  constexpr RoundedBox left_eye{18.2f, 20.6f, 2.0f, 3.6f, 2.0f};
  constexpr RoundedBox right_eye{25.8f, 20.6f, 2.0f, 3.6f, 2.0f};
  TrayRaster out{};
  for_each_pixel([&](std::size_t i, float x, float y) {
    const float ring = (1 - head_inside.cover(x, y)) * head_outside.cover(x, y);
    const float ears = std::max(left_ear.cover(x, y), right_ear.cover(x, y));
    const float face = visor.cover(x, y) * (1 - std::max(left_eye.cover(x, y), right_eye.cover(x, y)));
    const float body = std::max(std::max(ring, ears), face);
    const float notch = coverage(dot_distance(x, y) - kNotchRadius);
    out[i + 3] = to_byte((1 - notch) * body * 255);
  });
  return out;
}

struct Rgb {
  std::uint8_t r, g, b;
};

Rgb dot_colour(StatusKind kind) {
  switch (kind) {
    case StatusKind::kRunning:
      return {48, 209, 88};
    case StatusKind::kAttention:
      return {255, 159, 10};
    case StatusKind::kStopped:
      return {255, 69, 58};
    case StatusKind::kConnecting:
      break;
  }
  return {152, 158, 166};
}

TrayRaster make_dot(StatusKind kind) {
  const Rgb colour = dot_colour(kind);
  TrayRaster out{};
  for_each_pixel([&](std::size_t i, float x, float y) {
    const float d = dot_distance(x, y);
    float f;
    if (kind == StatusKind::kStopped) {
      const float o = std::max(0.0f, 0.5f - (d - kDotRadius));
      const float in = std::max(0.0f, 0.5f - (d - kRingHoleRadius));
      f = std::min(o, 1.0f) * (1 - std::min(in, 1.0f));
    } else {
      f = coverage(d - kDotRadius);
    }
    if (f <= 0) return;
    out[i] = colour.r;
    out[i + 1] = colour.g;
    out[i + 2] = colour.b;
    out[i + 3] = to_byte(255 * f);
  });
  return out;
}

}  // namespace

const TrayRaster& menu_bar_glyph() {
  static const TrayRaster glyph = make_glyph();
  return glyph;
}

const TrayRaster& status_dot_raster(StatusKind kind) {
  // One static per kind: each is made the first time its kind is shown.
  switch (kind) {
    case StatusKind::kRunning: {
      static const TrayRaster dot = make_dot(StatusKind::kRunning);
      return dot;
    }
    case StatusKind::kAttention: {
      static const TrayRaster dot = make_dot(StatusKind::kAttention);
      return dot;
    }
    case StatusKind::kStopped: {
      static const TrayRaster dot = make_dot(StatusKind::kStopped);
      return dot;
    }
    case StatusKind::kConnecting:
      break;
  }
  static const TrayRaster dot = make_dot(StatusKind::kConnecting);
  return dot;
}

TrayRaster tray_icon_raster(StatusKind kind, TrayTheme theme) {
  const std::uint8_t fill = theme == TrayTheme::kDark ? 255 : 0;
  const TrayRaster& glyph = menu_bar_glyph();
  const TrayRaster& dot = status_dot_raster(kind);
  TrayRaster out{};
  for (std::size_t i = 0; i < kTrayRasterBytes; i += 4) {
    // The dot over the glyph ("source over", straight alpha); the notch
    // keeps them apart, so this is a plain choice almost everywhere.
    const float da = dot[i + 3] / 255.0f, ga = glyph[i + 3] / 255.0f;
    const float a = da + ga * (1 - da);
    if (a <= 0) continue;
    for (int ch = 0; ch < 3; ++ch)
      out[i + ch] = to_byte((dot[i + ch] * da + fill * ga * (1 - da)) / a);
    out[i + 3] = to_byte(a * 255);
  }
  return out;
}

Result<std::string> encode_tray_png(const TrayRaster& raster) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kSide;
  image.height = kSide;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, raster.data(), kSide * 4, nullptr))
    return fail(std::string("cannot encode the tray icon: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, raster.data(), kSide * 4, nullptr))
    return fail(std::string("cannot encode the tray icon: ") + image.message);
  out.resize(size);
  return out;
}

std::string tray_icon_name(StatusKind kind, TrayTheme theme) {
  return "quarlo-tray-" + std::string(status_kind_name(kind)) + (theme == TrayTheme::kDark ? "-dark" : "-light");
}

std::string tray_icon_file_name(StatusKind kind, TrayTheme theme) { return tray_icon_name(kind, theme) + ".png"; }

namespace {

// "<n> <noun>", with an "s" unless the count is there and exactly 1.
std::string counted(std::optional<std::uint32_t> n, std::string_view noun) {
  std::string out = std::to_string(n.value_or(0)) + " " + std::string(noun);
  if (n != 1u) out += 's';
  return out;
}

}  // namespace

std::string tray_tooltip(const TrayStatus& status) {
  const std::string head = "Quarlo \u2014 ";
  switch (status.kind) {
    case StatusKind::kAttention: {
      const auto& ids = status.attention_session_ids;
      if (ids.empty()) return head + "an agent is waiting on you";
      if (ids.size() == 1) return head + ids.front() + " is waiting on you";
      return head + std::to_string(ids.size()) + " sessions are waiting on you";
    }
    case StatusKind::kStopped:
      return head + "stopped";
    case StatusKind::kRunning:
      return head + "running \u00b7 " + counted(status.sessions, "session") + " \u00b7 " +
             counted(status.devices, "device");
    case StatusKind::kConnecting:
      break;
  }
  return head + "connecting\u2026";
}

}  // namespace quarlo::desktop
