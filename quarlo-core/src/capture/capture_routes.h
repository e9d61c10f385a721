// The screenshot routes: GET /screencap/status (also GET
// /admin/screencap/status for the command line and the desktop, one
// handler for both), GET /screencap/windows and GET /screencap/frame.
// Phones need role `full` and `canCapture`; the admin path needs the admin
// token from this computer. Handlers run on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "capture/capture.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The status answer, members in this order; `reason` only when present.
struct ScreencapStatusReply {
  CapturePlatform platform = CapturePlatform::kLinux;
  bool supported = false;
  bool macos = false;
  CapturePermission permission = CapturePermission::kUnknown;
  bool enabled = false;
  bool available = false;
  std::optional<std::string> reason;

  static constexpr auto json_fields() {
    return std::tuple{json::field("platform", &ScreencapStatusReply::platform),
                      json::field("supported", &ScreencapStatusReply::supported),
                      json::field("macos", &ScreencapStatusReply::macos),
                      json::field("permission", &ScreencapStatusReply::permission),
                      json::field("enabled", &ScreencapStatusReply::enabled),
                      json::field("available", &ScreencapStatusReply::available),
                      json::skip_empty("reason", &ScreencapStatusReply::reason)};
  }
};

ScreencapStatusReply screencap_status_reply(const CaptureStatus& status);

HttpResponse screencap_status_route(AppState& state, Request& req);
HttpResponse screencap_windows_route(AppState& state, Request& req);
HttpResponse screencap_frame_route(AppState& state, Request& req);

}  // namespace quarlo
