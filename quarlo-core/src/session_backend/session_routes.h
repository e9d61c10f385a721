// The session routes: phones list, start, rename and end the sessions they
// may open and mark them seen; the administrator on this computer does the
// same for every session, and manages the sessions' uploaded files.
#pragma once

#include "server/app_state.h"
#include "auth/request_auth.h"
#include "server/error_reply.h"
#include "server/router.h"

namespace quarlo {

// GET, POST /sessions; PATCH, DELETE /sessions/:id; POST /sessions/seen.
HttpResponse sessions_list_route(AppState& state, Request& req);
HttpResponse sessions_create_route(AppState& state, Request& req);
HttpResponse session_rename_route(AppState& state, Request& req);
HttpResponse session_delete_route(AppState& state, Request& req);
HttpResponse sessions_seen_route(AppState& state, Request& req);

// GET, POST /admin/sessions; PATCH, DELETE /admin/sessions/:id; GET,
// DELETE /admin/uploads.
HttpResponse admin_sessions_list_route(AppState& state, Request& req);
HttpResponse admin_sessions_create_route(AppState& state, Request& req);
HttpResponse admin_session_rename_route(AppState& state, Request& req);
HttpResponse admin_session_delete_route(AppState& state, Request& req);
HttpResponse admin_uploads_list_route(AppState& state, Request& req);
HttpResponse admin_uploads_delete_route(AppState& state, Request& req);

// Why a caller may not open a session: 403 "role: session not permitted"
// when the session's pin, read afresh, admits the device (its own allowed
// sessions leave the session out), else 404 "not found", so a session
// pinned to other devices cannot be told from a missing one.
ErrorReply session_refusal_reply(const AppState& state, const AuthedCaller& caller,
                                 std::string_view session_id);

}  // namespace quarlo
