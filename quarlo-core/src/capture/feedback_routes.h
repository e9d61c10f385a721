// POST /feedback/frame-hold keeps a picture a phone was shown for ten
// minutes while its user writes; POST /feedback sends the note (queued,
// its picture saved, typed into the session, audited, counted). Handlers
// run on the blocking pool, so the prompt check and the delivery, which ask
// the session host, run there too.
#pragma once

#include "capture/feedback.h"
#include "server/router.h"

namespace quarlo {

class AppState;

HttpResponse feedback_frame_hold_route(AppState& state, Request& req);
HttpResponse feedback_route(AppState& state, Request& req,
                            const feedback::SessionAccess& sessions);

}  // namespace quarlo
