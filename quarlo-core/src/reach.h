// config.json as the remote-access switch and the settings update read and
// write it: one JSON object, written back pretty with sorted members.
#pragma once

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

}  // namespace quarlo
