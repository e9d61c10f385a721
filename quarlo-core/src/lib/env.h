// The process environment, behind one lock.
//
// The C library reads `environ` without locks, so changing it while threads
// run can crash. The overlay copies the environment once, before any thread,
// and from then on every read and change goes through it; children get an
// explicit environment built from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// Copies `environ` into the overlay. Called first thing in main; later calls
// do nothing. Any env_* call before it initialises lazily.
void env_init();

// The variable's value, or nothing when unset. Values that are not valid
// UTF-8 are returned as they are; callers that need text check themselves.
std::optional<std::string> env_get(std::string_view name);
// Unset or empty both give nothing.
std::optional<std::string> env_get_nonempty(std::string_view name);
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);

// A consistent copy of the whole overlay, for building a child's environment.
std::map<std::string, std::string> env_snapshot();

// "NAME=value" strings of a map, in name order.
std::vector<std::string> env_block(const std::map<std::string, std::string>& vars);

}  // namespace quarlo
