// GET /mirror/info and GET /mirror/frame: which simulator or Android screens
// can be mirrored, and one picture of one of them, for a paired phone with
// role `full` and the capture permission. The request's counterpart of the
// mirror stream. Handlers run on the blocking pool and wait for the device
// programs there.
#pragma once

#include <optional>
#include <vector>

#include "capture/mirror.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The device list answer, members in this order.
struct MirrorInfoReply {
  bool available = false;
  std::optional<MirrorDeviceKind> kind;  // null when no device
  std::vector<MirrorDevice> devices;

  static constexpr auto json_fields() {
    return std::tuple{json::field("available", &MirrorInfoReply::available),
                      json::field("kind", &MirrorInfoReply::kind),
                      json::field("devices", &MirrorInfoReply::devices)};
  }
};

HttpResponse mirror_info_route(AppState& state, Request& req);
HttpResponse mirror_frame_route(AppState& state, Request& req);

// 403 "role: screen capture not permitted" unless the caller has role
// `full` and `canCapture`; the screenshot routes share it.
std::optional<ErrorReply> capture_refusal(const AuthedCaller& caller);

}  // namespace quarlo
