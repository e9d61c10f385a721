#include "usage/stats_routes.h"

#include "foundation/home.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/route_helpers.h"
#include "usage/stats.h"

namespace quarlo {

json::OrderedJson stats_reply_json(const StatsSummary& s) {
  using json::OrderedJson;
  OrderedJson sessions = OrderedJson::array();
  for (const auto& r : s.sessions) sessions.push_back(json::to_json(r));
  OrderedJson by_agent = OrderedJson::object();
  for (const auto& [agent, t] : s.byAgent)
    by_agent[agent] = OrderedJson{{"sessions", t.sessions}, {"runtimeMs", t.runtimeMs}};
  OrderedJson totals;
  totals["sessions"] = s.total;
  totals["liveSessions"] = s.liveSessions;
  totals["runtimeMs"] = s.runtimeMs;
  totals["byAgent"] = std::move(by_agent);
  OrderedJson body;
  body["sessions"] = std::move(sessions);
  body["totals"] = std::move(totals);
  return body;
}

HttpResponse stats_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  if (!caller.permissions.allows(PermissionFlag::kCanReadHistory))
    return role_not_permitted_reply(permission_label::kReadingHistory);
  if (caller.permissions.allowedSessions) return session_not_permitted_reply();
  // Taken under the statistics lock; the reply is built after.
  const auto now = static_cast<std::int64_t>(unix_ms_now());  // 0 before 1970
  const StatsSummary summary = session_stats().stats_summary(now);
  return HttpResponse::json(200, stats_reply_json(summary));
}

}  // namespace quarlo
