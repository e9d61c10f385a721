// Daemon and tool log lines: one write per line so lines from threads and
// processes sharing a log file never interleave. Lines begin with the name of
// the part that writes them ("audit: ...").
//
// A program whose standard streams lead nowhere (the desktop, started from a
// menu) replaces both streams with one sink of its own at start; `quarlo`
// keeps them. Any thread; the sink runs on the thread that logs, outside the
// lock that guards its replacement.
#pragma once

#include <functional>
#include <string_view>

namespace quarlo {

void log_out(std::string_view line);  // standard output
void log_err(std::string_view line);  // standard error

// Where the lines of both functions go from now on (the line without its
// line feed); an empty function gives them back to the standard streams.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace quarlo
