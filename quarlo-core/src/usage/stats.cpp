// UNFINISHED: session statistics are not built yet; this is their seam.
#include "usage/stats.h"

namespace quarlo {

void note_session_exited(std::string_view, std::string_view) {}
void stats_record_session_start(std::string_view, std::string_view, std::string_view) {}
void stats_note_input(std::string_view) {}
void mark_session_ending(std::string_view) {}
void unmark_session_ending(std::string_view) {}
void note_session_killed(std::string_view, std::string_view, std::string_view) {}

}  // namespace quarlo
