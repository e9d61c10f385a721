// Window screenshots: the capture switch, the status with its permission
// probe and 60 s cache, the list of windows and a JPEG picture of one. On
// Linux the pictures come from the X11 display (platform/x11_capture):
// `supported` means a display answers; X11 has no screen-recording
// permission, so the probe captures the first listed window in-process.
//
// Blocking; callers run it on threads meant for blocking work. State: the
// permission cache behind its own mutex (never held while probing) and a
// probe counter, both process-wide, with a clock and a probe hook for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

enum class CapturePermission { kGranted, kDenied, kUnknown };
enum class CapturePlatform { kMacos, kLinux, kWindows, kUnsupported };

}  // namespace quarlo

QUARLO_JSON_WORDS(quarlo::CapturePermission, {quarlo::CapturePermission::kGranted, "granted"},
                  {quarlo::CapturePermission::kDenied, "denied"},
                  {quarlo::CapturePermission::kUnknown, "unknown"});
QUARLO_JSON_WORDS(quarlo::CapturePlatform, {quarlo::CapturePlatform::kMacos, "macos"},
                  {quarlo::CapturePlatform::kLinux, "linux"},
                  {quarlo::CapturePlatform::kWindows, "windows"},
                  {quarlo::CapturePlatform::kUnsupported, "unsupported"});

namespace quarlo {

inline constexpr auto kPermissionCacheLife = std::chrono::seconds(60);
inline constexpr std::uint32_t kCaptureLongestSide = 1200;
// Phones may show or match these texts.
inline constexpr std::string_view kCaptureFailedText =
    "screencapture failed (Screen Recording permission?)";
inline constexpr std::string_view kPermissionNotGrantedText =
    "Screen Recording permission is not granted";

// How the status may learn the permission.
enum class ProbeMode {
  kCacheOnly = 0,       // never probe
  kCacheOrProbe = 1,    // the cache while valid, else probe
  kAlwaysProbe = 2,
};

struct CaptureStatus {
  CapturePlatform platform = CapturePlatform::kLinux;
  bool supported = false;
  bool enabled = false;
  CapturePermission permission = CapturePermission::kUnknown;
  std::optional<std::string> reason;  // with `denied` only
};

struct CaptureWindow {
  std::uint64_t id = 0;
  std::string app;
  std::string title;
  bool operator==(const CaptureWindow&) const = default;

  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &CaptureWindow::id), json::field("app", &CaptureWindow::app),
                      json::field("title", &CaptureWindow::title)};
  }
};

// QUARLO_ALLOW_SCREENCAP, then QUARLO_SCREEN, read at every call: trimmed,
// exactly "1", "on", "yes" or "true".
bool screen_capture_enabled();
CaptureStatus screen_capture_status(ProbeMode mode);
// Front to back; empty when anything fails.
std::vector<CaptureWindow> list_capture_windows();
// The window's picture scaled to at most 1200 pixels, as JPEG; or
// "screen capture is disabled", "invalid window id" or kCaptureFailedText.
Result<std::string> capture_window_jpeg(std::string_view window);

// ---- for tests ----
void set_capture_clock(MonotonicClock clock);
// Makes every probe fail (as a capture refused by the system would).
void set_capture_probe_fails(bool fails);
std::uint64_t capture_probe_count();
void reset_capture_state();

}  // namespace quarlo
