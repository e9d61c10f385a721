// Facts about another process of ours. macOS asks proc_pidpath and
// proc_pidinfo; Linux reads the links in /proc/<pid>.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quarlo {

// The path of the process's executable; nothing when it cannot be read.
std::optional<std::string> pid_executable_path(pid_t pid);

// The process's current folder; nothing when it cannot be read or is empty.
std::optional<std::string> pid_current_dir(pid_t pid);

}  // namespace quarlo
