// The host event log: one line per session-host event (launches, kills,
// child exits, slow clients, ...), appended by the daemon, the session hosts
// and the command-line program alike. Sessions appear in it only by their
// 12-hex session key, never by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarlo {

struct HostLogField {
  std::string name;
  std::variant<std::uint64_t, std::int64_t, std::string> value;
};

// The log's path: QUARLO_SESSION_HOST_LOG when set and not empty, else
// `logs/session-host.log` in the data directory; nothing without HOME.
std::optional<std::string> host_log_path();

// Where a full log is moved: the path with its extension replaced by
// `log.1` (`session-host.log` -> `session-host.log.1`).
std::string host_log_rotated_path(const std::string& path);

// The line without its line feed: "<UTC time with ms> <event> key=<key|-> name=value ...".
// A key that is not exactly 12 ASCII hex digits is written as "-".
std::string format_host_event(std::uint64_t unix_ms, std::string_view event,
                              std::optional<std::string_view> key,
                              const std::vector<HostLogField>& fields);

// Appends one line (one write) to the log, moving a log of 512 KiB or more
// aside first. Best effort: every failure is ignored.
void log_host_event(std::string_view event, std::optional<std::string_view> key,
                    const std::vector<HostLogField>& fields);

}  // namespace quarlo
