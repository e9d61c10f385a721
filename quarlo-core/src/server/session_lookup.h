// What the file routes and the uploads sweep ask of session management: is a
// session alive and which folders was it started with, which sessions live,
// and which are saved. Session management provides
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
  // What a file route asks of every request: whether the pin the host
  // holds admits `device` (as the device pins' own check answers it), and
  // the live folders as above, both from the same round trip to the host.
  struct PinAndRoots {
    bool admitted = false;
    std::optional<std::vector<std::string>> live_roots;
  };
  virtual PinAndRoots pin_and_live_roots(std::string_view id,
                                         const std::optional<std::string>& device) const = 0;
  // The ids of every live session; nothing when the picture is incomplete
  // (no run directory, or a host that did not answer).
  virtual std::optional<std::vector<std::string>> live_session_ids() const = 0;
  // The ids saved to be restored after a reboot (sessions.json).
  virtual std::vector<std::string> saved_session_ids() const = 0;
};

}  // namespace quarlo
