// GET /stats: a paired phone reads every session record with totals overall
// and per agent. Only devices that may read history and are not limited to
// some sessions (even a list naming every session counts as a limit).
#pragma once

#include "server/router.h"

namespace quarlo {

class AppState;
struct StatsSummary;

HttpResponse stats_route(AppState& state, Request& req);

// The reply body: `sessions` as stored, then `totals`.
json::OrderedJson stats_reply_json(const StatsSummary& summary);

}  // namespace quarlo
