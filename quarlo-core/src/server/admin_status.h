// GET /admin/status: one picture of the running daemon for the command
// line and the desktop (admin token, this computer only). It changes
// nothing but two small caches that keep repeated calls cheap: the session
// count (35 s, cleared whenever a session starts or ends) and the quick
// tunnel scan (30 s).
#pragma once

#include <cstddef>

#include "server/router.h"

namespace quarlo {

class AppState;

// Sessions counted no longer ago than this many whole seconds are reused.
inline constexpr long kSessionCountMaxAgeSecs = 34;

HttpResponse admin_status_route(AppState& state, Request& req);

// The number of live sessions: the snapshot while young enough, else a new
// count of the session backend's listing, stored into it (0 when the count
// fails).
std::size_t live_session_count(AppState& state);

}  // namespace quarlo
