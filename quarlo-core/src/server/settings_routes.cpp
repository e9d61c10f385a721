#include "server/settings_routes.h"

#include <array>
#include <string_view>

#include "server/app_state.h"
#include "foundation/host.h"
#include "foundation/keep_awake.h"
#include "lib/encoding.h"
#include "server/listen.h"
#include "foundation/policy.h"
#include "server/route_helpers.h"
#include "foundation/settings.h"
#include "lib/version.h"

namespace quarlo {
namespace {

using json::Json;

// What PUT /admin/config may change: the view's eleven keys. The two other
// settings (restoreAgents, uploadMaxAgeDays) live only in config.json.
constexpr std::array<std::string_view, 11> kEditableKeys{
    "hostLabel",      "allowWrite", "allowScreenCapture", "audit",
    "previewPorts",   "allowedRoots", "relayPlaintext",   "keepAwake",
    "keepAwakeMode",  "keepAwakeHoldMinutes", "usageReport"};
constexpr std::array<std::string_view, 3> kKeepAwakeKeys{"keepAwake", "keepAwakeMode",
                                                         "keepAwakeHoldMinutes"};

// Features this daemon offers that a phone cannot tell from its version.
constexpr std::string_view kFeatureFeedbackSubmit = "feedback_submit";

template <std::size_t N>
std::optional<ErrorReply> first_not_editable(const Json& patch,
                                             const std::array<std::string_view, N>& editable) {
  // Object members iterate in ascending byte order.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    bool ok = false;
    for (auto k : editable) ok = ok || k == it.key();
    if (!ok) return bad_request_reply("'" + it.key() + "' is not an editable setting");
  }
  return std::nullopt;
}

bool role_is_full(const AuthedCaller& caller) { return caller.permissions.role == Role::kFull; }

// The device id, or "token" for the admin token.
std::string caller_key(const AuthedCaller& caller) { return caller.device_id.value_or("token"); }

}  // namespace

HttpResponse admin_config_get_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  return HttpResponse::json(
      200, Json{{"config", settings_json()}, {"locked", string_list_json(locked_setting_keys())}});
}

HttpResponse admin_config_put_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const Json& body = req.json();
  if (!body.is_object()) return bad_request_reply("expected an object");
  Json patch = body;
  // Reserved: never written through the daemon.
  patch.erase("allowedOrigins");
  if (auto locked = locked_settings_reply(patch)) return *locked;
  if (auto refused = first_not_editable(patch, kEditableKeys)) return *refused;
  if (auto invalid = validate_settings_patch(patch)) return *invalid;

  auto updated = update_settings(patch, "token", "full", &state.keep_awake_wake);
  if (!updated) return error_reply(500, updated.error());
  Json view = std::move(*updated);
  // The web preview takes its ports only at start.
  Json restart = Json::array();
  if (patch.contains("previewPorts")) restart.push_back("previewPorts");
  return HttpResponse::json(
      200, Json{{"config", std::move(view)}, {"ok", true}, {"restartRequired", std::move(restart)}});
}

HttpResponse info_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);

  Json keep_awake = keep_awake_status_json(state.keep_awake);
  keep_awake["canEdit"] = role_is_full(caller);
  const auto key = host_key().public_key();
  Json reach = nullptr;
  if (auto host = tunnel_public_host()) reach = "wss://" + *host + "/ws";

  Json info = Json::object();
  info["features"] = Json::array({kFeatureFeedbackSubmit});
  info["hostId"] = host_id();
  info["hostPublicKey"] = base64url_encode(key.data(), key.size());
  info["keepAwake"] = std::move(keep_awake);
  info["label"] = host_label();
  info["lanAddresses"] = string_list_json(pick_lan_address(lan_address(), list_ip_addresses()));
  info["reachUrl"] = std::move(reach);
  info["version"] = kVersion;
  return HttpResponse::json(200, info);
}

HttpResponse keep_awake_get_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  return HttpResponse::json(
      200, keep_awake_settings_json(state.keep_awake, role_is_full(std::get<AuthedCaller>(who))));
}

HttpResponse keep_awake_put_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  if (!role_is_full(caller)) return role_not_permitted_reply(permission_label::kComputerSettings);
  // Every request that gets this far counts, refused ones included.
  if (!keep_awake_change_allowed(caller_key(caller))) return slow_down_reply();

  const Json& patch = req.json();
  if (!patch.is_object()) return bad_request_reply("expected an object");
  if (patch.empty()) return bad_request_reply("nothing to change");
  if (auto refused = first_not_editable(patch, kKeepAwakeKeys)) return *refused;
  if (auto locked = locked_settings_reply(patch)) return *locked;
  if (auto invalid = validate_settings_patch(patch)) return *invalid;

  auto updated = update_settings(patch, caller_key(caller), "full", &state.keep_awake_wake);
  if (!updated) return error_reply(500, updated.error());
  Json answer = keep_awake_settings_json(state.keep_awake, true);
  answer["ok"] = true;
  return HttpResponse::json(200, answer);
}

}  // namespace quarlo
