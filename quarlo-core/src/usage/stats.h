// Session statistics (stats.json). UNFINISHED: only the calls that the
// output hub, the session routes and the session socket make exist so far; the records and the file are not built yet,
// and until they are these calls record nothing.
#pragma once

#include <string_view>

namespace quarlo {

// The session's program ended at `end_time` (ISO 8601): its record gets the
// end reason "exited", unless a user is ending the session.
void note_session_exited(std::string_view session_id, std::string_view end_time);
// A session started at `start_time` running `agent`.
void stats_record_session_start(std::string_view session_id, std::string_view agent,
                                std::string_view start_time);
// Typed input reached the session.
void stats_note_input(std::string_view session_id);
// A user is ending the session: its coming exit counts as ended by a user.
void mark_session_ending(std::string_view session_id);
// The ending failed: the mark goes again.
void unmark_session_ending(std::string_view session_id);
// The session was ended by `ended_by` at `end_time`: its record gets the end
// reason "killed"; the ending mark goes.
void note_session_killed(std::string_view session_id, std::string_view ended_by,
                         std::string_view end_time);

}  // namespace quarlo
