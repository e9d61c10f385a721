// The command lines of every running process, as `ps -axo args=` prints
// them on macOS. Linux reads /proc/<pid>/cmdline instead of running ps.
#pragma once

#include <string>
#include <vector>

#include "lib/result.h"

namespace quarlo {

// One text per process: its arguments joined by single spaces, bytes that
// are not UTF-8 replaced. Processes without arguments (kernel threads,
// zombies) and processes that end while the table is read are left out.
// Fails only when the process table cannot be listed at all.
Result<std::vector<std::string>> list_process_command_lines();

}  // namespace quarlo
