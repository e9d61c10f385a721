// What a viewer that attaches late is shown of a session's recent output:
// the hub's backlog as text, without the terminal queries in it (the
// viewer's terminal would answer them into the session as if typed), without
// a query cut in half at the ring's start or an escape sequence left open at
// its end, and, once the ring has dropped older output, led by the mode
// settings that the dropped bytes had made. Pure functions of bytes and modes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session_host/emu/mode_tracker.h"

namespace quarlo {

// The data of the `replay` message, or nothing when none is to be sent (an
// empty backlog, or nothing left after filtering). `modes` is read only when
// `truncated` is set.
std::optional<std::string> replay_filter(std::string_view backlog, bool truncated,
                                         const TerminalModeTracker& modes);

// Every mode reset, then every mode set, that re-establishes `modes`.
std::string mode_restore_prefix(const TerminalModeTracker& modes);

// The text without device attribute, device status, colour and font queries.
std::string filter_replay_text(std::string_view text);

}  // namespace quarlo
