// GET /admin/attention: the sessions that wait for an answer right now, one
// needs_input event each as the notifier describes it, for the command line
// and the desktop on this computer.
#pragma once

#include "server/router.h"

namespace quarlo {

class AppState;

// {"attention": [{body, kind, promptId (once notified), promptKind,
// sessionId, title}, ...]}, keys in byte order.
HttpResponse admin_attention_route(AppState& state, Request& req);

}  // namespace quarlo
