#include "attention/push_routes.h"

#include <variant>

#include "attention/push_tokens.h"
#include "auth/device_store.h"
#include "foundation/cloud_link.h"
#include "lib/utf8.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

using json::Json;

// The caller when it is a device allowed to receive notifications, else the
// reply to send.
std::variant<AuthedCaller, ErrorReply> notifiable_caller(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* caller = std::get_if<AuthedCaller>(&who)) {
    if (!caller->permissions.allows(PermissionFlag::kCanPush))
      return role_not_permitted_reply(permission_label::kNotifications);
  }
  return who;
}

}  // namespace

HttpResponse push_register_route(AppState& state, Request& req) {
  auto who = notifiable_caller(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  const auto& body = req.body_value<PushRegisterBody>();

  if (trim_space(body.token).empty()) return bad_request_reply("token required");
  const std::string_view platform =
      body.platform.empty() ? kDefaultPushPlatform : std::string_view(body.platform);
  auto count = register_push_token(body.token, platform, caller.device_id);
  if (!count) return bad_request_reply(count.error());
  return HttpResponse::json(200, Json{{"count", *count}, {"ok", true}});
}

HttpResponse push_unregister_route(AppState& state, Request& req) {
  auto who = notifiable_caller(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  const auto& body = req.body_value<PushUnregisterBody>();
  // Every caller here is a device; one without an id could drop only
  // tokens that belong to nobody.
  remove_device_push_token(body.token, caller.device_id.value_or(""));
  return HttpResponse::json(200, Json{{"ok", true}});
}

HttpResponse push_status_route(AppState& state, Request& req) {
  auto who = notifiable_caller(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  return HttpResponse::json(
      200, Json{{"configured", load_cloud_link().has_value()}, {"registered", push_token_count()}});
}

}  // namespace quarlo
