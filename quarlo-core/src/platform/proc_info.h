// Facts about another process of ours. macOS asks proc_pidpath,
// proc_pidinfo and the process-arguments query; Linux reads /proc/<pid>.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quarlo {

// The path of the process's executable; nothing when it cannot be read.
std::optional<std::string> pid_executable_path(pid_t pid);

// The process's current folder; nothing when it cannot be read or is empty.
std::optional<std::string> pid_current_dir(pid_t pid);

// The process's argument vector (/proc/<pid>/cmdline split at its NUL
// bytes); nothing when it cannot be read or holds no argument (a kernel
// thread, a zombie).
std::optional<std::vector<std::string>> pid_arguments(pid_t pid);

}  // namespace quarlo
