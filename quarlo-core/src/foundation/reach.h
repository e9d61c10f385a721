// Remote access: config.json as the remote-access switch and the settings
// update read and write it (one JSON object, written back pretty with sorted
// members), and `remote-status.json`, where whoever supervises remote access
// publishes its state for the command line, the desktop and the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

// Exactly one JSON object with nothing but white space around it; anything
// else (an array, trailing text, a repeated member) is the reader's error.
Result<json::Json> load_config_json(std::string_view text);

// Two-space indentation, ": " between key and value, members in ascending
// byte order of their keys, "{}" for an empty object, no final line break.
std::string write_json_pretty(const json::Json& object);

// True exactly when config.json exists, is readable, parses and its member
// `remote` is the JSON value true. Never a message.
bool config_remote_switch();

// `remote-status.json`: the published state of remote access.
struct RemoteStatusReport {
  std::string state;                    // "on", "off" or "retrying"
  std::optional<std::string> reason;    // with "off"
  std::optional<std::string> hostname;  // with "on"
  std::uint32_t pid = 0;                // the writer; 0 when absent
};

std::string remote_status_path();
// Nothing, silently, for a missing, unreadable or malformed file.
std::optional<RemoteStatusReport> load_remote_status();
// The published state is "on" and its writer (a non-zero pid) is alive.
bool remote_access_connected();

}  // namespace quarlo
