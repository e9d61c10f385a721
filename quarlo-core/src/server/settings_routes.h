// The settings routes: GET and PUT /admin/config for the command line and
// the desktop (admin token, this computer only), and for paired devices
// GET /info (this computer described), GET and PUT /keep-awake.
#pragma once

#include "server/router.h"

namespace quarlo {

class AppState;

HttpResponse admin_config_get_route(AppState& state, Request& req);
HttpResponse admin_config_put_route(AppState& state, Request& req);
HttpResponse info_route(AppState& state, Request& req);
HttpResponse keep_awake_get_route(AppState& state, Request& req);
HttpResponse keep_awake_put_route(AppState& state, Request& req);

}  // namespace quarlo
