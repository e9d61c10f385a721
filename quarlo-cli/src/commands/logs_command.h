// `quarlo logs`: the latest lines of the daemon's two log files, read from
// the data folder without asking the daemon; optionally only the lines of
// one level or holding a text. The full-screen view runs it as a child.
//
// A service log is never rotated, so nothing here holds a whole file: the
// plain output reads `server.log` backwards from its end, and the rest is
// streamed once through rings of the lines still wanted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::cli {

enum class LogLevel { kError, kWarn, kInfo };

struct LogEntry {
  LogLevel level = LogLevel::kInfo;
  std::string text;
  bool operator==(const LogEntry&) const = default;
};

// `<data folder>/logs/server.log` (standard output of the service) and
// `server.err.log` (its standard error).
std::string server_log_path();
std::string server_err_log_path();

// Trimmed, lower-cased, every trailing "s" removed: "error"/"err",
// "warn"/"warning", "info"; anything else is no level.
std::optional<LogLevel> parse_level(std::string_view text);
// An error word makes an error; otherwise a line of the error file is a
// warning, and another line is a warning when it holds a warning word.
LogLevel classify_line(std::string_view line, bool from_error_file);
// The non-blank lines of both texts, server.log's first, each classified.
std::vector<LogEntry> collect_entries(std::string_view server_log, std::string_view error_log);

// The last `n` items (all when there are fewer).
template <class T>
std::vector<T> last_lines(std::vector<T> items, std::uint64_t n) {
  if (items.size() > n) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(n));
  return items;
}

struct LogsRequest {
  std::uint64_t lines = 50;
  std::optional<LogLevel> level;
  std::optional<std::string> grep;
};

// The command's whole output for the two files, handed to `out` piece by
// piece in order. A server.log that cannot be read gives the "no log" line.
// Invalid UTF-8 shows as U+FFFD.
void write_logs(const LogsRequest& request, const std::string& server_log,
                const std::string& error_log, const std::function<void(std::string_view)>& out);

}  // namespace quarlo::cli
