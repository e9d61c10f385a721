// Session management as the daemon's live terminal channel and file routes
// use it: the output hubs' questions to the session hosts, the sessions'
// device pins, and whether a session lives and where its folders are, all
// answered by the native session backend.
#pragma once

namespace quarlo {

class AppState;

// Gives the state its live session table, device pins and session lookup. Once, before the
// listener starts.
void wire_session_services(AppState& state);

}  // namespace quarlo
