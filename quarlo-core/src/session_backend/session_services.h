// Session management as the daemon's live terminal channel uses it: the
// output hubs' questions to the session hosts and the sessions' device pins,
// both answered by the native session backend.
#pragma once

namespace quarlo {

class AppState;

// Gives the state its live session table and device pins. Once, before the
// listener starts.
void wire_session_services(AppState& state);

}  // namespace quarlo
