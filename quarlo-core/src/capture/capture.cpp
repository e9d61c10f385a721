#include "capture/capture.h"

#include <atomic>
#include <mutex>

#include "lib/env.h"
#include "lib/numbers.h"
#include "lib/picture.h"
#include "lib/replaceable_clock.h"
#include "lib/utf8.h"
#include "platform/x11_capture.h"

namespace quarlo {
namespace {

struct CaptureState {
  ReplaceableClock clock;
  std::mutex mu;  // the permission cache and the probe hook
  std::optional<std::pair<CapturePermission, MonoTime>> cached;
  bool probe_fails = false;
  std::atomic<std::uint64_t> probes{0};
};

CaptureState& state() {
  static auto* s = new CaptureState();
  return *s;
}

MonoTime now() { return state().clock.now(); }

bool switch_word(std::string_view name) {
  auto v = env_get(name);
  if (!v) return false;
  auto t = trim_space(*v);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// The first listed window captured: granted; refused: denied; no window:
// unknown.
CapturePermission probe() {
  state().probes.fetch_add(1);
  bool fails;
  {
    std::lock_guard lock(state().mu);
    fails = state().probe_fails;
  }
  auto windows = x11_list_windows();
  if (windows.empty()) return CapturePermission::kUnknown;
  if (fails) return CapturePermission::kDenied;
  return x11_capture_window(windows.front().id) ? CapturePermission::kGranted
                                                 : CapturePermission::kDenied;
}

}  // namespace

bool screen_capture_enabled() {
  return switch_word("QUARLO_ALLOW_SCREENCAP") || switch_word("QUARLO_SCREEN");
}

CaptureStatus screen_capture_status(ProbeMode mode) {
  CaptureStatus s;
  s.platform = CapturePlatform::kLinux;
  s.enabled = screen_capture_enabled();
  s.supported = x11_display_reachable();
  if (!s.supported || !s.enabled) return s;  // nothing is probed

  std::optional<CapturePermission> known;
  if (mode != ProbeMode::kAlwaysProbe) {
    const MonoTime at = now();
    std::lock_guard lock(state().mu);
    if (state().cached && at - state().cached->second < kPermissionCacheLife)
      known = state().cached->first;
  }
  if (!known) {
    if (mode == ProbeMode::kCacheOnly) return s;
    // The cache is not held while probing; two probes each store theirs.
    known = probe();
    const MonoTime at = now();
    std::lock_guard lock(state().mu);
    state().cached = std::pair{*known, at};
  }
  s.permission = *known;
  if (s.permission == CapturePermission::kDenied) s.reason = std::string(kPermissionNotGrantedText);
  return s;
}

std::vector<CaptureWindow> list_capture_windows() {
  std::vector<CaptureWindow> out;
  for (auto& w : x11_list_windows()) out.push_back({w.id, std::move(w.app), std::move(w.title)});
  return out;
}

Result<std::string> capture_window_jpeg(std::string_view window) {
  if (!screen_capture_enabled()) return fail(std::string("screen capture is disabled"));
  const bool digits = !window.empty() && window.size() <= 20 &&
                      window.find_first_not_of("0123456789") == std::string_view::npos;
  auto id = digits ? parse_unsigned<std::uint64_t>(window) : std::nullopt;
  if (!id) return fail(std::string("invalid window id"));
  auto picture = x11_capture_window(*id);
  if (!picture) return fail(std::string(kCaptureFailedText));
  auto jpeg = encode_jpeg(downscale_picture(*picture, kCaptureLongestSide));
  if (!jpeg) return fail(std::string(kCaptureFailedText));
  return std::move(*jpeg);
}

void set_capture_clock(MonotonicClock clock) { state().clock.set(std::move(clock)); }

void set_capture_probe_fails(bool fails) {
  std::lock_guard lock(state().mu);
  state().probe_fails = fails;
}

std::uint64_t capture_probe_count() { return state().probes.load(); }

void reset_capture_state() {
  state().clock.set(nullptr);
  std::lock_guard lock(state().mu);
  state().cached.reset();
  state().probe_fails = false;
  state().probes = 0;
}

}  // namespace quarlo
