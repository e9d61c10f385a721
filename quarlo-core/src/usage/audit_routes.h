// The audit log over HTTP. The administrator (loopback, admin token) lists
// the days, reads a day with its verification counters and deletes a day;
// a paired device with the history permission reads the days and a day's
// entries. A device limited to some sessions reads only the entries of one
// session it may open, named in the query, and never the day list.
//
// `:date` is not checked here: only a day name finds a day file, so any
// other text reads as an empty day and deletes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/router.h"

namespace quarlo {

class AppState;

// The query of both day routes: `limit` (default 500) and `session`.
struct AuditDayQuery {
  std::uint64_t limit = 500;
  std::optional<std::string> session;
};

HttpResponse admin_audit_days(AppState& state, Request& req);
HttpResponse admin_audit_day(AppState& state, Request& req);
HttpResponse admin_delete_audit_day(AppState& state, Request& req);
HttpResponse audit_days_route(AppState& state, Request& req);
HttpResponse audit_day_route(AppState& state, Request& req);

}  // namespace quarlo
