// The running processes, as `ps -axo pid=,args=` lists them on macOS. Linux
// reads /proc instead of running ps. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/result.h"

namespace quarlo {

// One text per process: its arguments joined by single spaces, bytes that
// are not UTF-8 replaced. Processes without arguments (kernel threads,
// zombies) and processes that end while the table is read are left out.
// Fails only when the process table cannot be listed at all.
Result<std::vector<std::string>> list_process_command_lines();

// The id of every process (the numeric entries of /proc), in no order.
// Fails only when the process table cannot be listed at all.
Result<std::vector<pid_t>> list_process_ids();

}  // namespace quarlo
