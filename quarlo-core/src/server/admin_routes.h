// Administrator routes for the command line and the desktop (admin token,
// this computer only): the admin token and its rotation, the lockouts of
// the failure limiters, the catalogue of roles and permissions, and the end
// of the daemon's logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/router.h"

namespace quarlo {

class AppState;

// GET /admin/token and POST /admin/token/rotate.
HttpResponse admin_token_route(AppState& state, Request& req);
HttpResponse admin_token_rotate_route(AppState& state, Request& req);

// GET /admin/auth/lockouts and POST /admin/auth/unlock (optional body).
HttpResponse admin_lockouts_route(AppState& state, Request& req);
HttpResponse admin_unlock_route(AppState& state, Request& req);

// GET /admin/capabilities.
HttpResponse admin_capabilities_route(AppState& state, Request& req);

// GET /admin/logs?tail=<n>&which=<err|tunnel>.
inline constexpr std::size_t kDefaultLogTail = 200;
inline constexpr std::size_t kMaxLogTail = 2000;
HttpResponse admin_logs_route(AppState& state, Request& req);

}  // namespace quarlo
