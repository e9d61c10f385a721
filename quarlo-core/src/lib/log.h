// Daemon and tool log lines: one write per line so lines from threads and
// processes sharing a log file never interleave. Lines begin with the name of
// the part that writes them ("audit: ...").
#pragma once

#include <string_view>

namespace quarlo {

void log_out(std::string_view line);  // standard output
void log_err(std::string_view line);  // standard error

}  // namespace quarlo
