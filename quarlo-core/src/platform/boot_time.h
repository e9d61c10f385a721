// When the computer last started, in whole seconds since 1970. macOS reports
// it through sysctl's kern.boottime; on Linux it is the `btime` line of
// /proc/stat.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlo {

// Nothing when it cannot be read.
std::optional<std::int64_t> boot_time_seconds();

// The `btime` value of a /proc/stat text: a decimal number (an optional "+"
// allowed) that fits in 64 bits; nothing otherwise.
std::optional<std::int64_t> boot_time_from_proc_stat(std::string_view stat_text);

}  // namespace quarlo
