#include "server/admin_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "server/app_state.h"
#include "foundation/audit.h"
#include "auth/device_store.h"
#include "foundation/home.h"
#include "lib/files.h"
#include "lib/tail.h"
#include "lib/utf8.h"
#include "auth/pairing.h"
#include "server/query.h"
#include "server/route_helpers.h"
#include "foundation/token.h"

namespace quarlo {
namespace {

using json::Json;

// A rotation hands out a fresh pairing code under this label.
constexpr std::string_view kRotatePairingLabel = "rotate";

// The body of an unlock, which may be missing or anything at all.
std::optional<Json> optional_json_body(const Request& req) {
  if (req.body.empty() || !is_json_content_type(header_text("content-type", req.headers)))
    return std::nullopt;
  auto parsed = json::parse_strict(req.body);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> unlock_address(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("ip");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  auto ip = trim_space(it->get_ref<const std::string&>());
  if (ip.empty()) return std::nullopt;
  return std::string(ip);
}

Json build_capabilities() {
  Json roles = Json::array();
  for (const auto& r : kRoleCatalogue)
    roles.push_back(Json{{"hint", std::string(r.hint)},
                         {"id", std::string(role_name(r.role))},
                         {"label", std::string(r.label)}});
  Json caps = Json::array();
  for (const auto& p : kPermissionCatalogue) {
    Json granted = Json::array();
    for (Role role : {Role::kFull, Role::kOperate, Role::kView})
      if (role_grants(role, p.key)) granted.push_back(std::string(role_name(role)));
    caps.push_back(Json{{"grantedBy", std::move(granted)},
                        {"hint", std::string(p.description)},
                        {"key", std::string(p.key)},
                        {"label", std::string(p.title)}});
  }
  return Json{{"capabilities", std::move(caps)}, {"roles", std::move(roles)}};
}

struct LogChoice {
  std::string_view file;
  std::string_view which;
};

LogChoice choose_log(const std::optional<std::string>& which) {
  if (which == "err") return {"server.err.log", "err"};
  if (which == "tunnel") return {"cloudflared.log", "tunnel"};
  return {"server.log", "server"};
}

}  // namespace

HttpResponse admin_token_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  return HttpResponse::json(200, Json{{"token", state.auth.admin_token()}});
}

HttpResponse admin_token_rotate_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  auto rotated = rotate_admin_token();
  if (!rotated) return error_reply(500, rotated.error());
  // QUARLO_TOKEN, when set, stays the token that works whatever the file
  // holds: the token in force and the one answered are what the store now
  // gives, so the caller is never handed a token that gets 401.
  std::string token = admin_token();
  state.auth.replace_admin_token(token);
  // A failed code leaves the payload without one; the rotation stands.
  auto code = issue_pairing_code(kRotatePairingLabel, std::nullopt, std::nullopt);
  Json qr = pairing_qr_payload(remote_ws_url(state.listen_port.load()), code ? *code : std::string());
  return HttpResponse::json(200, Json{{"qr", std::move(qr)}, {"token", std::move(token)}});
}

HttpResponse admin_lockouts_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const MonoTime now = state.now();
  struct Shown {
    std::uint32_t failures = 0;
    std::int64_t expires_in = 0;
  };
  std::map<std::string, Shown> shown;
  {
    // Always bad credentials first, then replays: the same order as every
    // other holder of both.
    auto bad = state.auth.bad_credentials.lock();
    auto replays = state.auth.replays.lock();
    for (const auto* table : {&bad.table(), &replays.table()}) {
      for (const auto& [key, e] : *table) {
        if (!e.lockedUntil || *e.lockedUntil <= now) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(*e.lockedUntil - now).count();
        auto& s = shown[key];
        s.failures = std::max(s.failures, e.count);
        s.expires_in = std::max(s.expires_in, static_cast<std::int64_t>(left));
      }
    }
  }
  Json list = Json::array();
  for (const auto& [key, s] : shown)
    list.push_back(Json{{"expiresInSecs", s.expires_in}, {"failures", s.failures}, {"ip", key}});
  return HttpResponse::json(200, Json{{"lockouts", std::move(list)}});
}

HttpResponse admin_unlock_route(AppState& state, Request& req) {
  const auto body = optional_json_body(req);
  if (auto refused = require_admin(state, req)) return *refused;
  const auto ip = unlock_address(body);
  std::uint64_t cleared = 0;
  {
    auto bad = state.auth.bad_credentials.lock();
    auto replays = state.auth.replays.lock();
    if (ip) {
      const bool in_bad = bad.remove_limiter_entry(*ip).has_value();
      const bool in_replays = replays.remove_limiter_entry(*ip).has_value();
      cleared = in_bad || in_replays ? 1 : 0;
    } else {
      std::set<std::string_view> keys;
      for (const auto* table : {&bad.table(), &replays.table()})
        for (const auto& kv : *table) keys.insert(kv.first);
      cleared = keys.size();
      bad.clear();
      replays.clear();
    }
  }
  Json detail = Json{{"cleared", cleared}, {"ip", ip ? Json(*ip) : Json(nullptr)}};
  record_audit_event("token", "full", AuditKind::kAuthUnlock, std::nullopt, std::move(detail),
                     now_iso8601());
  return HttpResponse::json(200, Json{{"cleared", cleared}});
}

HttpResponse admin_capabilities_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  static const Json catalogue = build_capabilities();
  return HttpResponse::json(200, catalogue);
}

HttpResponse admin_logs_route(AppState& state, Request& req) {
  // The query is read before the caller is looked at.
  auto query = QueryMembers::read(req.query, {"tail", "which"});
  if (!query) return query_refusal(query.error());
  auto tail = query->unsigned_number("tail");
  if (!tail) return query_refusal(tail.error());
  if (auto refused = authorize_admin(state.auth, req.ctx, req.method, req.target, req.headers,
                                     req.peer))
    return *refused;

  const LogChoice log = choose_log(query->text("which"));
  const std::size_t n =
      *tail ? static_cast<std::size_t>(std::min<std::uint64_t>(**tail, kMaxLogTail))
            : kDefaultLogTail;
  const auto lines = read_last_lines(path_join(logs_dir(), log.file), n);
  return HttpResponse::json(
      200, Json{{"lines", string_list_json(lines)}, {"which", std::string(log.which)}});
}

}  // namespace quarlo
