#include "devices/pairing_routes.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/device_store.h"
#include "auth/pairing.h"
#include "auth/peer.h"
#include "auth/ratelimit.h"
#include "foundation/audit.h"
#include "foundation/home.h"
#include "foundation/roots.h"
#include "lib/digest.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kRegisterPath = "/devices/register";
constexpr std::uint64_t kMsPerDay = 86400000;

// ---- the code's request ----

struct PairRequest {
  std::string label{kPairingPlaceholderLabel};
  std::optional<double> ttl_days;
  std::optional<std::vector<std::string>> allowed_roots;
};

// The body is optional and need not be JSON at all: anything that is not a
// JSON object leaves every member at its default.
std::variant<PairRequest, ErrorReply> read_pair_request(const std::string& bytes) {
  PairRequest r;
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return r;
  const Json& body = *parsed;

  if (auto label = json::json_text_member(body, "label")) {
    auto trimmed = trim_space(*label);
    if (!trimmed.empty()) r.label = std::string(trimmed);
  }
  if (auto it = body.find("ttlDays"); it != body.end() && !it->is_null()) {
    const bool positive =
        it->is_number() && std::isfinite(it->get<double>()) && it->get<double>() > 0;
    if (!positive) return bad_request_reply("ttlDays must be a positive number");
    r.ttl_days = it->get<double>();
  }
  if (auto it = body.find("allowedRoots"); it != body.end()) {
    auto roots = parse_roots_list(*it);
    if (!roots) return bad_request_reply(roots.error());
    r.allowed_roots = std::move(roots).value();
  }
  return r;
}

// ---- the phone's registration ----

// The name of the new device: the code's, unless the administrator gave
// none; then the phone's own, cleaned; else "device".
std::string new_device_label(std::string_view code_label, const Json& body) {
  auto named = trim_space(code_label);
  if (!named.empty() && named != kPairingPlaceholderLabel) return std::string(named);
  return clean_device_label(json::json_text_member(body, "label").value_or(""));
}

// The registration time plus the lifetime, as the record's time text. A
// product that is negative or not a number counts as nothing; the sum stops
// at the largest 64-bit value.
std::string device_expiry(double ttl_days, std::uint64_t now_ms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const double product = ttl_days * static_cast<double>(kMsPerDay);
  std::uint64_t add = 0;
  if (product >= static_cast<double>(kMax))
    add = kMax;
  else if (product > 0)
    add = static_cast<std::uint64_t>(product);
  const std::uint64_t until = add > kMax - now_ms ? kMax : now_ms + add;
  return iso8601_ms_from_unix_ms(until);
}

ErrorReply code_refusal(std::string_view error, std::string_view reason) {
  ErrorReply r = error_reply(401, error);
  r.body["reason"] = std::string(reason);
  return r;
}

// An active device of this installation, if any.
std::optional<DeviceExisting> paired_installation(AppState& state, const std::string& install_id) {
  auto table = state.auth.devices.lock();
  for (const auto& [id, d] : table->devices)
    if (!d.revoked && d.installId == install_id) return DeviceExisting{d.id, d.label};
  return std::nullopt;
}

void audit_pairing(AppState& state, const std::string& device_id) {
  Json detail;
  std::string role;
  {
    auto table = state.auth.devices.lock();
    const DeviceRecord* d = find_device(*table, device_id);
    if (!d) return;  // removed meanwhile: nothing to record
    role = std::string(role_name(d->permissions.role));
    detail = Json{{"allowedRoots", d->permissions.allowedRoots ? Json(*d->permissions.allowedRoots)
                                                               : Json(nullptr)},
                  {"deviceId", d->id},
                  {"expiresAt", json::json_opt_string(d->expiresAt)},
                  {"name", d->label},
                  {"role", role}};
  }
  record_audit_event(device_id, role, AuditKind::kDevicePair, std::nullopt, std::move(detail));
}

}  // namespace

HttpResponse admin_pair_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  auto asked = read_pair_request(req.body);
  if (auto* refused = std::get_if<ErrorReply>(&asked)) return *refused;
  auto& r = std::get<PairRequest>(asked);

  auto code = issue_pairing_code(r.label, r.ttl_days, std::move(r.allowed_roots));
  if (!code) {
    log_err("pairing: could not create a pairing code: " + code.error());
    return error_reply(500, "Could not create a pairing code. Try again.");
  }
  Json qr = pairing_qr_payload(remote_ws_url(state.listen_port.load()), *code);
  return HttpResponse::json(
      201, Json{{"code", *code}, {"qr", std::move(qr)}, {"ttlMs", kPairingCodeTtlMs}});
}

HttpResponse devices_register_route(AppState& state, Request& req) {
  const std::string client = client_address(req.peer, req.headers);
  if (state.auth.bad_credentials.is_locked_out(client) || state.auth.replays.is_locked_out(client))
    return too_many_attempts_reply();

  const Json& body = req.json();
  const std::string code = json::json_text_member(body, "code").value_or("");
  const std::string public_key = json::json_text_member(body, "publicKey").value_or("");
  if (code.empty() || public_key.empty()) return bad_request_reply("code + publicKey required");

  // A phone already paired learns its device again; its code is not touched.
  const auto install_id = json::json_text_member(body, "installId");
  if (install_id) {
    if (auto existing = paired_installation(state, *install_id))
      return already_paired_reply(existing->id, existing->label);
  }

  const auto outcome = redeem_pairing_code(sha256_hex(code), unix_ms_now());
  if (std::holds_alternative<PairingUnknown>(outcome)) {
    record_auth_failure(state.auth.bad_credentials, client, kRegisterPath);
    return code_refusal("invalid or expired pairing code", "unknown");
  }
  if (std::holds_alternative<PairingSpent>(outcome))
    return code_refusal("this pairing code has already been used \u2014 generate a new QR",
                        "spent");
  if (std::holds_alternative<PairingExpired>(outcome))
    return code_refusal("this pairing code has expired \u2014 generate a new QR", "expired");
  if (const auto* lost = std::get_if<PairingNotSaved>(&outcome)) {
    // The code would stay redeemable while a device holds it: register
    // nothing, and the phone may try again with the same code.
    log_err("pairing: could not save pairing.json: " + lost->error);
    return error_reply(500, "Could not register this device. Try again.");
  }
  const auto& redeemed = std::get<PairingRedeemed>(outcome);
  state.auth.bad_credentials.clear_failures(client);

  DeviceRecord record;
  record.id = random_id();
  record.label = new_device_label(redeemed.label, body);
  record.publicKey = public_key;
  record.createdAt = now_iso8601();
  record.permissions.allowedRoots = redeemed.allowedRoots;
  if (redeemed.deviceTtlDays)
    record.expiresAt = device_expiry(*redeemed.deviceTtlDays, unix_ms_now());
  record.installId = install_id;
  const std::string device_id = record.id;
  const auto expires_at = record.expiresAt;

  RegisterOutcome registered;
  {
    auto table = state.auth.devices.lock();
    registered = register_device(*table, std::move(record));
  }
  if (const auto* existing = std::get_if<DeviceExisting>(&registered))
    return already_paired_reply(existing->id, existing->label);

  state.devices_rev.fetch_add(1);
  audit_pairing(state, device_id);
  return HttpResponse::json(
      201, Json{{"deviceId", device_id}, {"expiresAt", json::json_opt_string(expires_at)}});
}

}  // namespace quarlo
