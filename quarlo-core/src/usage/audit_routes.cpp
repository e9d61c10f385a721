#include "usage/audit_routes.h"

#include <variant>

#include "foundation/audit.h"
#include "foundation/audit_upkeep.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/query.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

using json::Json;
using json::OrderedJson;

// Read before the caller is looked at: a bad query answers 400 first.
std::variant<AuditDayQuery, HttpResponse> read_day_query(const Request& req) {
  auto members = QueryMembers::read(req.query, {"limit", "session"});
  if (!members) return query_refusal(members.error());
  auto limit = members->unsigned_number("limit");
  if (!limit) return query_refusal(limit.error());
  AuditDayQuery q;
  if (*limit) q.limit = **limit;
  q.session = members->text("session");
  return q;
}

OrderedJson entries_json(const std::vector<AuditEntry>& entries) {
  OrderedJson a = OrderedJson::array();
  for (const auto& e : entries) a.push_back(json::to_json(e));
  return a;
}

Json days_json() {
  Json days = Json::array();
  for (auto& d : list_audit_days()) days.push_back(std::move(d));
  return Json{{"days", std::move(days)}};
}

// The device routes' first two steps: a caller with the history permission,
// or the reply. A device signs the target as sent.
std::variant<AuthedCaller, ErrorReply> history_reader(AppState& state, Request& req) {
  auto who = authenticate_device(state, req, std::string_view(req.target));
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  auto& caller = std::get<AuthedCaller>(who);
  if (!caller.permissions.allows(PermissionFlag::kCanReadHistory))
    return role_not_permitted_reply(permission_label::kReadingHistory);
  return caller;
}

}  // namespace

HttpResponse admin_audit_days(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  return HttpResponse::json(200, days_json());
}

HttpResponse admin_audit_day(AppState& state, Request& req) {
  auto query = read_day_query(req);
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  if (auto refused = authorize_admin(state.auth, req.ctx, req.method, req.target, req.headers,
                                     req.peer))
    return *refused;
  const auto& q = std::get<AuditDayQuery>(query);
  AuditDay day = read_audit_day(req.param("date"), q.limit, q.session);
  OrderedJson body;
  body["entries"] = entries_json(day.entries);
  body["integrity"] = OrderedJson{
      {"unreadable", day.unreadable}, {"missing", day.missing}, {"repeated", day.repeated}};
  body["timezone"] = "UTC";
  body["total"] = day.total;
  body["truncated"] = day.truncated;
  return HttpResponse::json(200, body);
}

HttpResponse admin_delete_audit_day(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const std::string& date = req.param("date");
  const bool removed = delete_audit_day(date);
  if (removed)
    record_audit_event("token", "full", AuditKind::kAuditDelete, std::nullopt,
                       Json{{"day", date}});
  return HttpResponse::json(200, Json{{"ok", removed}});
}

HttpResponse audit_days_route(AppState& state, Request& req) {
  auto who = history_reader(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  // Devices limited to some sessions read the log session by session only.
  if (std::get<AuthedCaller>(who).permissions.allowedSessions)
    return session_not_permitted_reply();
  return HttpResponse::json(200, days_json());
}

HttpResponse audit_day_route(AppState& state, Request& req) {
  auto query = read_day_query(req);
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  auto who = history_reader(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  const auto& q = std::get<AuditDayQuery>(query);
  if (caller.permissions.allowedSessions) {
    const bool admitted = q.session && state.device_pins &&
                          device_may_open_session(*state.device_pins, caller, *q.session);
    if (!admitted) return session_not_permitted_reply();
  }
  AuditDay day = read_audit_day(req.param("date"), q.limit, q.session);
  OrderedJson body;
  body["entries"] = entries_json(day.entries);
  body["total"] = day.total;
  body["truncated"] = day.truncated;
  return HttpResponse::json(200, body);
}

}  // namespace quarlo
