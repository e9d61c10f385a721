// The daemon's HTTP API: the one route table (`build_router`), in the order
// the daemon registers it, and the request gate around every route and the
// fallback. Each handler lives in the module of its role; a route whose part
// of the daemon is not built yet still authenticates as its row says and
// then answers 501 naming itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capture/feedback.h"
#include "server/request_gate.h"
#include "server/route_helpers.h"
#include "server/router.h"

namespace quarlo {

// A placeholder for a handler that is not built yet: it authenticates as
// `auth` says (for device and admin routes: by the path, so one placeholder
// serves an admin path and a device path alike) and answers 501 with
// "<what> is not built yet". Open routes (none, in-band, pairing code) answer
// at once.
HandlerRef not_built(std::string what, RouteAuth auth,
                     LockoutAnswer lockout = LockoutAnswer::kUnauthorized);

// What the feedback route reaches of the live hubs and session management.
feedback::SessionAccess feedback_session_access();

// The whole API around the shared state.
Router build_router(std::shared_ptr<AppState> state);

}  // namespace quarlo
