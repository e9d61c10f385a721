// The home folder, the data directory and UTC time text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo {

// HOME, else USERPROFILE, else "."; worked out on every call so a change of
// the environment is seen at once. With QUARLO_FORBID_REAL_HOME=1 the program
// stops when that folder is the account's real home (tests set this so they
// can never touch a user's real data).
std::string home_dir();

// The data directory (`.quarlo` in the home folder) and a file in it.
std::string data_dir();
std::string data_file(std::string_view name);
// Creates the data directory with its parents when missing, then sets it to
// mode 0700 (only this user may list or read it); either step's error.
Status ensure_data_dir();
// `config.json` in the data directory.
std::string config_json_path();
// `logs` in the data directory: the service's output logs and the host
// event log.
std::string logs_dir();

// The guard's decision for a given home against the account's home; exposed
// for tests. Returns the account home when the program must stop.
std::optional<std::string> forbidden_real_home(const std::string& home,
                                               const std::string& account_home);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string now_iso8601();
// The same text for a given Unix time in seconds.
std::string iso8601_from_unix(std::int64_t seconds);
// The last instant the four-digit-year form can write:
// 9999-12-31T23:59:59.999Z.
inline constexpr std::uint64_t kLastIso8601Ms = 253402300799999;
// YYYY-MM-DDTHH:MM:SS.mmmZ for Unix milliseconds; later times than
// kLastIso8601Ms are written as that one, so the text still reads back.
std::string iso8601_ms_from_unix_ms(std::uint64_t ms);

// Unix milliseconds of a timestamp text (a space may stand for the T; exactly
// three fraction digits count; anything after the seconds is ignored and the
// time is taken as UTC). Nothing for other shapes and for times before 1970.
std::optional<std::uint64_t> parse_timestamp_ms(std::string_view text);

// Unix time now, in milliseconds and in seconds.
std::uint64_t unix_ms_now();
std::int64_t unix_seconds_now();

}  // namespace quarlo
