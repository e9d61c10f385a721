#include "devices/device_self_routes.h"

#include <variant>

#include "auth/credentials.h"
#include "auth/device_store.h"
#include "auth/ratelimit.h"
#include "devices/device_admin.h"
#include "foundation/audit.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kRotatePath = "/devices/rotate";

// Any bearer token, even with a good signature beside it: only signed
// requests may replace a key.
bool carries_bearer_token(const RequestHeaders& headers) {
  auto value = find_header("authorization", headers);
  return value && is_visible_ascii(*value) && value->starts_with("Bearer ");
}

// The member when it is a non-empty string.
std::optional<std::string> required_text(const Json& body, std::string_view key) {
  auto text = json::json_text_member(body, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> request_nonce(const RequestHeaders& headers) {
  auto value = find_header("x-nonce", headers);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

HttpResponse device_me_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  return HttpResponse::json(200, caller_permissions_json(caller.device_id, caller.permissions));
}

HttpResponse device_unpair_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req, std::nullopt, LockoutAnswer::kTooManyAttempts);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  if (!caller.device_id) return unauthorized_reply(req.ctx);
  const auto revoked = revoke_device(state, *caller.device_id, caller);
  // The device is gone from memory: unpaired now, whatever the file says.
  if (!revoked.saved) return device_keys_not_saved_reply(revoked.saved.error());
  return HttpResponse::empty(204);
}

HttpResponse device_rotate_route(AppState& state, Request& req) {
  if (carries_bearer_token(req.headers)) return unauthorized_reply(req.ctx);
  auto who = authenticate_device(state, req, std::nullopt, LockoutAnswer::kTooManyAttempts);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  if (!caller.device_id) return unauthorized_reply(req.ctx);
  const std::string& device_id = *caller.device_id;

  const Json& body = req.json();
  auto public_key = required_text(body, "publicKey");
  auto install_id = required_text(body, "installId");
  auto signature = required_text(body, "signature");
  if (!public_key || !install_id || !signature)
    return bad_request_reply("publicKey + installId + signature required");

  const std::string statement = rotation_statement(
      device_id, request_nonce(req.headers).value_or(""), *public_key, *install_id);
  RotateOutcome outcome;
  {
    auto table = state.auth.devices.lock();
    const DeviceRecord* current = find_device(*table, device_id);
    const std::optional<DeviceRecord> before =
        current ? std::optional<DeviceRecord>(*current) : std::nullopt;
    outcome = rotate_device_key(*table, device_id, statement, *signature, *public_key, *install_id);
    // Not saved: the phone keeps its old key, in memory as in the file.
    if (outcome.kind == RotateOutcome::Kind::kRotated && !outcome.saved && before)
      insert_device(*table, device_id, *before);
  }
  switch (outcome.kind) {
    case RotateOutcome::Kind::kNotFound:
      record_auth_failure(state.auth.bad_credentials, client_address(req.peer, req.headers),
                          kRotatePath);
      return unauthorized_reply(req.ctx);
    case RotateOutcome::Kind::kInvalid:
      return bad_request_reply("invalid public key or install id");
    case RotateOutcome::Kind::kInstallIdTaken:
      return error_reply(409, "that install id belongs to another device");
    case RotateOutcome::Kind::kRotated:
      break;
  }
  if (!outcome.saved) return device_keys_not_saved_reply(outcome.saved.error());

  announce_device_change(state, device_id);
  record_audit_event(device_id, role_name(caller.permissions.role), AuditKind::kDeviceRotate,
                     std::nullopt, Json::object());
  return HttpResponse::json(200, Json{{"deviceId", device_id}, {"ok", true}});
}

}  // namespace quarlo
