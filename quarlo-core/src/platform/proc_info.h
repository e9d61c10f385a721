// Facts about another process. macOS asks proc_pidpath, proc_pidinfo and
// the process-arguments query; Linux reads /proc/<pid>. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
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

// The process's real user id (the first of the four on the "Uid:" line of
// /proc/<pid>/status); nothing when it cannot be read.
std::optional<uid_t> pid_real_uid(pid_t pid);

// The kernel's short name of the process (/proc/<pid>/comm: the first 15
// bytes of the executable's file name); nothing when it cannot be read.
std::optional<std::string> pid_command_name(pid_t pid);

// Whether the process runs in the systemd unit `unit` ("quarlo.service"):
// a line of <proc_root>/<pid>/cgroup ends with "/" and that name. False
// when the file cannot be read.
bool pid_in_service_unit(pid_t pid, std::string_view unit, std::string_view proc_root = "/proc");

}  // namespace quarlo
