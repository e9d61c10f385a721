// What the file routes ask of session management about one session: is it
// alive, and which folders was it started with. Session management provides
// the daemon's implementation (it sits beside the file routes and already
// uses them, so they reach it through this interface held by AppState).
//
// Every call asks a session host and may block up to the host client's
// limits: callers run on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

class SessionLookup {
 public:
  virtual ~SessionLookup() = default;
  // The folders of a session whose host answers and whose program has not
  // exited, as its host reports them, in the host's order; nothing for a
  // session that is not alive or whose host cannot be asked. One round
  // trip to the host answers both questions.
  virtual std::optional<std::vector<std::string>> live_session_roots(std::string_view id) const = 0;
};

}  // namespace quarlo
