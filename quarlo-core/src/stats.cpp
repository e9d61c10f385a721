// UNFINISHED: session statistics are not built yet; this is their seam.
#include "stats.h"

namespace quarlo {

void note_session_exited(std::string_view, std::string_view) {}

}  // namespace quarlo
