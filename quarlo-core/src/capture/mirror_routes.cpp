#include "capture/mirror_routes.h"

#include <exception>
#include <variant>

#include "capture/frame_store.h"
#include "lib/log.h"
#include "server/app_state.h"
#include "server/query.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

constexpr std::string_view kCaptureRefused = "role: screen capture not permitted";

// The caller, or the reply: authenticated over the target as sent (the
// frame route reads a query), then role `full` with `canCapture`.
std::variant<AuthedCaller, ErrorReply> capturing_caller(AppState& state, Request& req) {
  auto who = authenticate_device(state, req, std::string_view(req.target));
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  if (auto refused = capture_refusal(std::get<AuthedCaller>(who))) return *refused;
  return who;
}

}  // namespace

std::optional<ErrorReply> capture_refusal(const AuthedCaller& caller) {
  if (caller.permissions.role == Role::kFull && caller.permissions.canCapture) return std::nullopt;
  return error_reply(403, kCaptureRefused);
}

HttpResponse mirror_info_route(AppState& state, Request& req) {
  auto who = capturing_caller(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  MirrorDeviceList list;
  try {
    list = list_mirror_devices();
  } catch (const std::exception& e) {
    log_err(std::string("mirror: listing devices failed: ") + e.what());
    return error_reply(500, "detection failed");
  }
  MirrorInfoReply reply{list.available, list.firstKind, std::move(list.devices)};
  return HttpResponse::json(200, json::to_json(reply));
}

HttpResponse mirror_frame_route(AppState& state, Request& req) {
  auto query = QueryMembers::read(req.query, {"device"});
  if (!query) return query_refusal(query.error());
  auto who = capturing_caller(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const std::optional<std::string> device = query->text("device");
  Result<CapturedPicture> shot = fail(std::string());
  try {
    shot = capture_mirror_frame(device);
  } catch (const std::exception& e) {
    log_err(std::string("mirror: a capture failed: ") + e.what());
    return error_reply(503, "capture failed");
  }
  if (!shot) return error_reply(503, shot.error());
  // The id also for a picture too large to keep.
  HttpResponse r;
  r.status = 200;
  r.content_type = shot->content_type;
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("x-frame-id", store_frame("mirror:" + device.value_or(""), shot->bytes));
  r.body = std::move(shot->bytes);
  return r;
}

}  // namespace quarlo
