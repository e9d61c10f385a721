// The usage switch and the push-time register: when the last question of
// each session was pushed, so the time until the user answers can be
// counted. The register is process-wide, under its own lock, and holds at
// most kMaxPushSessions sessions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/clock.h"

namespace quarlo {

inline constexpr std::size_t kMaxPushSessions = 256;

// QUARLO_USAGE_REPORT: on when unset or not text; otherwise on only for
// "1", "on", "yes" or "true" (surrounding white space ignored). Read anew
// at every call.
bool usage_report_enabled();

// A question of the session was pushed at `now`. A known session is
// updated; a new one is taken only while fewer than kMaxPushSessions are held.
void note_push_sent(std::string_view session_id, MonoTime now);
// Removes the session's entry and gives its time (the first answer after a
// push is the one measured).
std::optional<MonoTime> take_push_sent(std::string_view session_id);
// The session ended: its entry goes, so ended sessions never fill the register.
void forget_push_sent(std::string_view session_id);
// The session's entry, left in place.
std::optional<MonoTime> push_sent_at(std::string_view session_id);
std::size_t push_sent_count();

}  // namespace quarlo
