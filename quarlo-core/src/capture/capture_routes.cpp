#include "capture/capture_routes.h"

#include <exception>
#include <variant>

#include "capture/frame_store.h"
#include "capture/mirror_routes.h"
#include "lib/log.h"
#include "server/app_state.h"
#include "server/query.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kNotSupported = "screen capture is not supported on this host";
constexpr std::string_view kDisabled = "screen capture is disabled (enable it in the desktop app)";
constexpr std::string_view kNotNumeric = "window must be a numeric window id";

// A phone with role `full` and `canCapture`, authenticated over the target
// as sent (these routes read queries); or the reply.
std::optional<ErrorReply> refuse_phone(AppState& state, Request& req) {
  auto who = authenticate_device(state, req, std::string_view(req.target));
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  return capture_refusal(std::get<AuthedCaller>(who));
}

// The 503 of a status that cannot capture, or nothing.
std::optional<HttpResponse> unusable(const CaptureStatus& s) {
  if (!s.supported)
    return HttpResponse::json(503, Json{{"error", kNotSupported},
                                        {"reason", s.reason ? Json(*s.reason) : Json(nullptr)}});
  if (!s.enabled) return HttpResponse(error_reply(503, kDisabled));
  return std::nullopt;
}

}  // namespace

ScreencapStatusReply screencap_status_reply(const CaptureStatus& s) {
  ScreencapStatusReply r;
  r.platform = s.platform;
  r.supported = s.supported;
  r.macos = s.platform == CapturePlatform::kMacos;
  r.permission = s.permission;
  r.enabled = s.enabled;
  r.available = s.supported && s.enabled && s.permission == CapturePermission::kGranted;
  r.reason = s.reason;
  return r;
}

HttpResponse screencap_status_route(AppState& state, Request& req) {
  auto query = QueryMembers::read(req.query, {"probe"});
  if (!query) return query_refusal(query.error());
  const bool admin = is_admin_path(req.path);
  if (admin) {
    if (auto refused = authorize_admin(state.auth, req.ctx, req.method, req.target, req.headers,
                                       req.peer))
      return *refused;
  } else if (auto refused = refuse_phone(state, req)) {
    return *refused;
  }
  ProbeMode mode = admin ? ProbeMode::kCacheOnly : ProbeMode::kCacheOrProbe;
  if (query->text("probe") == std::optional<std::string>("1")) mode = ProbeMode::kAlwaysProbe;
  try {
    return HttpResponse::json(200, json::to_json(screencap_status_reply(screen_capture_status(mode))));
  } catch (const std::exception& e) {
    log_err(std::string("capture: the status failed: ") + e.what());
    return error_reply(500, "screen capture status failed");
  }
}

HttpResponse screencap_windows_route(AppState& state, Request& req) {
  if (auto refused = refuse_phone(state, req)) return *refused;
  if (auto refused = unusable(screen_capture_status(ProbeMode::kCacheOnly))) return *refused;
  json::OrderedJson windows = json::OrderedJson::array();
  if (screen_capture_enabled())  // looked at once more
    for (const auto& w : list_capture_windows()) windows.push_back(json::to_json(w));
  json::OrderedJson body;
  body["windows"] = std::move(windows);
  return HttpResponse::json(200, body);
}

HttpResponse screencap_frame_route(AppState& state, Request& req) {
  auto query = QueryMembers::read(req.query, {"window"});
  if (!query) return query_refusal(query.error());
  if (auto refused = refuse_phone(state, req)) return *refused;
  if (auto refused = unusable(screen_capture_status(ProbeMode::kCacheOnly))) return *refused;
  const std::string window = query->text("window").value_or("");
  if (window.empty() || window.size() > 20 ||
      window.find_first_not_of("0123456789") != std::string::npos)
    return error_reply(400, kNotNumeric);
  auto jpeg = capture_window_jpeg(window);
  if (!jpeg) return error_reply(400, jpeg.error());
  HttpResponse r;
  r.status = 200;
  r.content_type = "image/jpeg";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("x-frame-id", store_frame("screencap:" + window, *jpeg));
  r.body = std::move(*jpeg);
  return r;
}

}  // namespace quarlo
