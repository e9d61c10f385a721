#include "auth/request_auth.h"

#include "foundation/audit.h"
#include "auth/credentials.h"
#include "lib/digest.h"
#include "lib/session_id.h"
#include "foundation/roots.h"
#include "foundation/token.h"

namespace quarlo {
namespace {

using u128 = unsigned __int128;

constexpr std::string_view kBearer = "Bearer ";

std::int64_t system_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decimal digits, optionally after one "+": nothing else, and no more than
// 128 bits.
std::optional<u128> parse_signed_time(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr u128 kMax = ~u128{0};
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "Bearer " exactly (case and one space), at least 7 characters.
std::optional<std::string_view> bearer_credential(const RequestHeaders& headers) {
  auto v = header_text("authorization", headers);
  if (!v || !v->starts_with(kBearer)) return std::nullopt;
  return v->substr(kBearer.size());
}

AuthedCaller admin_caller() { return AuthedCaller{DevicePermissions{}, std::nullopt}; }

AuthOutcome check_admin_token(const AuthState& state, const RequestHeaders& headers,
                              bool loopback) {
  auto presented = bearer_credential(headers);
  const std::string token = state.admin_token();
  // An empty stored token would match "Bearer " alone: never let it.
  if (!presented || !loopback || token.empty() || !constant_time_equal(*presented, token))
    return Unauthorized{AuthFailure::kUnauthorized};
  return Authenticated{admin_caller()};
}

AuthOutcome check_device_signature(AuthState& state, std::string_view method, std::string_view path,
                                   const RequestHeaders& headers) {
  const Unauthorized refused{AuthFailure::kUnauthorized};
  // Devices carry no bearer token (find_device_by_token never names one), so
  // a bearer credential here, the admin token included, is refused before
  // any signed header is read.
  if (bearer_credential(headers)) return refused;
  auto device_id = header_text("x-device-id", headers);
  auto stamp = header_text("x-timestamp", headers);
  auto nonce = header_text("x-nonce", headers);
  auto signature = header_text("x-signature", headers);
  if (!device_id || !stamp || !nonce || !signature) return refused;

  auto signed_ms = parse_signed_time(*stamp);
  const std::int64_t wall = state.wall_ms();
  if (!signed_ms || wall < 0) return refused;
  const u128 now_ms = static_cast<u128>(wall);
  const u128 skew = *signed_ms > now_ms ? *signed_ms - now_ms : now_ms - *signed_ms;
  if (skew > static_cast<u128>(kSignatureSkewMs)) return Unauthorized{AuthFailure::kStaleSignature};
  // Within the skew, so it fits.
  const auto ahead = std::chrono::milliseconds(
      *signed_ms > now_ms ? static_cast<std::int64_t>(*signed_ms - now_ms) : 0);

  const std::string message = signature_message(method, path, *stamp, *nonce);
  {
    auto table = state.devices.lock();
    const DeviceRecord* record = find_device(*table, *device_id);
    if (!record || !verify_device_signature(*record, message, *signature)) return refused;
  }
  // Only correctly signed requests reach the cache, so strangers cannot
  // fill it or burn a device's nonces.
  if (!state.nonces.remember_nonce(*nonce, ahead))
    return Unauthorized{AuthFailure::kReplayedSignature};
  auto table = state.devices.lock();
  const DeviceRecord* record = find_device(*table, *device_id);
  if (!record) return refused;  // removed meanwhile
  return Authenticated{AuthedCaller{record->permissions, record->id}};
}

void record_replay(AuthState& state, const std::string& key, std::string_view path) {
  const FailureCount r = state.replays.record_failure(key, kReplayLimit, kReplayLabel);
  if (!r.locked_now) return;
  json::Json detail = auth_audit_detail(key, path, r.count);
  detail["reason"] = std::string(auth_failure_text(AuthFailure::kReplayedSignature));
  record_audit_event("unauthenticated", "none", AuditKind::kAuthLockout, std::nullopt,
                     std::move(detail));
}

}  // namespace

std::string_view auth_failure_text(AuthFailure failure) {
  switch (failure) {
    case AuthFailure::kUnauthorized:
      return "unauthorized";
    case AuthFailure::kStaleSignature:
      return "stale_signature";
    case AuthFailure::kReplayedSignature:
      return "replayed_signature";
  }
  return "unauthorized";
}

RequestContext RequestContext::open_request() {
  RequestContext ctx;
  ctx.open_ = true;
  return ctx;
}

void RequestContext::record_auth_result(std::optional<AuthFailure> failure) {
  if (open_) slot_ = failure;
}

std::optional<AuthFailure> RequestContext::auth_failure() const {
  if (!open_ || !slot_) return std::nullopt;
  return *slot_;
}

void RequestContext::set_actor(RequestActor actor) {
  if (open_) actor_ = std::move(actor);
}

AuthState::AuthState(std::string token, DeviceTable table, AuthClocks clocks)
    : devices(std::move(table)),
      bad_credentials(clocks.monotonic),
      replays(clocks.monotonic),
      nonces(clocks.monotonic),
      wall_ms(clocks.wall_ms ? std::move(clocks.wall_ms) : WallClockMs(system_unix_ms)),
      admin_token_(std::move(token)),
      token_file_seen_(admin_token_file_version()) {}

std::string AuthState::admin_token() const {
  std::lock_guard lock(token_mu_);
  return admin_token_;
}

void AuthState::replace_admin_token(std::string token) {
  std::lock_guard lock(token_mu_);
  admin_token_ = std::move(token);
}

void AuthState::pick_up_rotated_token() {
  if (admin_token_from_env()) return;
  auto now = admin_token_file_version();
  std::lock_guard lock(token_mu_);
  if (now == token_file_seen_) return;
  auto token = admin_token_in_file();
  // Looked at again only once it changes: a blank or damaged file keeps
  // the token in force rather than opening the routes to anything.
  token_file_seen_ = now;
  if (token) admin_token_ = std::move(*token);
}

AuthOutcome authenticate_request(AuthState& state, RequestContext& ctx, std::string_view method,
                                 std::string_view path, const RequestHeaders& headers,
                                 const PeerAddress& peer) {
  const bool admin = is_admin_path(path);
  const bool loopback = is_loopback_peer(peer);
  // Local admin requests have no key: they are never counted or locked out,
  // so the owner of the machine cannot be locked out of it.
  std::optional<std::string> key;
  if (!(admin && loopback)) key = client_address(peer, headers);
  if (key && (state.bad_credentials.is_locked_out(*key) || state.replays.is_locked_out(*key)))
    return LockedOut{};

  if (admin) state.pick_up_rotated_token();
  AuthOutcome outcome = admin ? check_admin_token(state, headers, loopback)
                              : check_device_signature(state, method, path, headers);

  const auto* failed = std::get_if<Unauthorized>(&outcome);
  if (key) {
    if (!failed)
      state.bad_credentials.clear_failures(*key);
    else if (failed->reason == AuthFailure::kUnauthorized)
      record_auth_failure(state.bad_credentials, *key, path);
    else if (failed->reason == AuthFailure::kReplayedSignature)
      record_replay(state, *key, path);
  }
  ctx.record_auth_result(failed ? std::optional(failed->reason) : std::nullopt);
  if (const auto* ok = std::get_if<Authenticated>(&outcome)) {
    const AuthedCaller& c = ok->caller;
    ctx.set_actor(
        RequestActor{caller_actor(c), std::string(role_name(c.permissions.role))});
  }
  return outcome;
}

std::optional<ErrorReply> authorize_admin(AuthState& state, RequestContext& ctx,
                                          std::string_view method, std::string_view path,
                                          const RequestHeaders& headers, const PeerAddress& peer) {
  if (!is_direct_local_request(peer, headers)) return admin_loopback_only_reply();
  if (!is_admin_path(path)) return unauthorized_reply(ctx);
  AuthOutcome outcome = authenticate_request(state, ctx, method, path, headers, peer);
  if (std::holds_alternative<LockedOut>(outcome)) return too_many_attempts_reply();
  const auto* ok = std::get_if<Authenticated>(&outcome);
  if (!ok || ok->caller.device_id) return unauthorized_reply(ctx);
  return std::nullopt;
}

ErrorReply unauthorized_reply(const RequestContext& ctx) {
  return error_reply(401,
                     auth_failure_text(ctx.auth_failure().value_or(AuthFailure::kUnauthorized)));
}

std::string caller_actor(const AuthedCaller& caller) {
  return caller.device_id.value_or(std::string(kAdminActor));
}

ErrorReply admin_loopback_only_reply() { return error_reply(403, "admin API is loopback-only"); }

ErrorReply too_many_attempts_reply() { return error_reply(429, "too many failed attempts"); }

json::Json caller_permissions_json(const std::optional<std::string>& device_id,
                                   const DevicePermissions& p) {
  auto list = [](const std::optional<std::vector<std::string>>& l) -> json::Json {
    return l ? json::Json(*l) : json::Json(nullptr);
  };
  json::Json j = json::Json::object();
  j["deviceId"] = json::json_opt_string(device_id);
  j["role"] = std::string(role_name(p.role));
  for (auto flag :
       {PermissionFlag::kCanCreate, PermissionFlag::kCanWriteFiles, PermissionFlag::kCanGit,
        PermissionFlag::kCanCapture, PermissionFlag::kCanKill, PermissionFlag::kCanPreview,
        PermissionFlag::kCanBrowseFiles, PermissionFlag::kCanReadHistory, PermissionFlag::kCanPush})
    j[std::string(flag_key(flag))] = p.allows(flag);
  j["canDownloadFiles"] = p.allows(PermissionFlag::kCanBrowseFiles);
  j["allowedSessions"] = list(p.allowedSessions);
  j["allowedRoots"] = list(p.allowedRoots);
  j["allowedAgents"] = list(p.allowedAgents);
  const EffectiveRoots roots = effective_roots(allowed_roots_from_env(), p.allowedRoots);
  j["effectiveRoots"] = json::Json{{"folders", roots.folders}, {"unbounded", roots.unbounded}};
  return j;
}

bool session_pin_admits(const SessionDevicePins& pins, std::string_view session_id,
                        const std::optional<std::string>& device_id) {
  // The id is checked before anything asks session management about it.
  return is_valid_session_id(session_id) && !pins.session_refuses_all_devices(session_id) &&
         pins.device_admitted_by_pin(session_id, device_id);
}

bool device_may_open_session(const SessionDevicePins& pins, const AuthedCaller& caller,
                             std::string_view session_id) {
  return session_pin_admits(pins, session_id, caller.device_id) &&
         list_allows(caller.permissions.allowedSessions, session_id);
}

bool session_visible_to_device(const SessionDevicePins& pins,
                               const std::optional<std::string>& session_id,
                               const std::optional<std::string>& device_id,
                               const std::optional<std::vector<std::string>>& allowed_sessions) {
  if (!session_id) return true;
  if (!pins.device_passes_pin_cached(*session_id, device_id)) return false;
  return list_allows(allowed_sessions, *session_id);
}

}  // namespace quarlo
