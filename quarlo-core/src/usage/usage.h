// Local usage counters per UTC day (usage.json). UNFINISHED: only the calls
// that other parts of the daemon make exist so far; the counters and the
// file are not built yet, and until they are these calls count nothing.
#pragma once

#include <string_view>

namespace quarlo {

// One use of a feature ("terminal_opened", "preview_opened", ...).
void record_usage_event(std::string_view event);
// The user answered in the session: the time since its last question was
// pushed goes into the day's buckets.
void record_push_answer(std::string_view session_id);

}  // namespace quarlo
