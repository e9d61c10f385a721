// Session statistics (stats.json). UNFINISHED: only the calls that the
// output hub makes exist so far; the records and the file are not built yet,
// and until they are these calls record nothing.
#pragma once

#include <string_view>

namespace quarlo {

// The session's program ended at `end_time` (ISO 8601): its record gets the
// end reason "exited", unless a user is ending the session.
void note_session_exited(std::string_view session_id, std::string_view end_time);

}  // namespace quarlo
