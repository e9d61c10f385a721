// The one way this program starts other programs.
//
// argv and envp are built before fork, so the child runs only
// async-signal-safe calls between fork and exec (the parent may have threads).
// The environment is explicit, taken from the locked overlay by default.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quarlo {

struct SpawnOptions {
  // argv[0] names the program; without a slash it is looked up on the PATH
  // of the child's environment.
  std::vector<std::string> argv;
  // The child's whole environment; nothing means a snapshot of the overlay.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> cwd;
  // Descriptors for the child's 0, 1 and 2: -1 inherits ours, kDevNull opens
  // /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The slave side of a pseudo-terminal: becomes 0, 1, 2 and the controlling
  // terminal of a new session (implies new_session).
  int controlling_tty = -1;
  bool new_session = false;
  bool new_process_group = false;
  // Descriptors the child keeps open under their own numbers.
  std::vector<int> keep_fds;
};

inline constexpr int kDevNull = -2;

// Starts the program; fails when it cannot be found or exec fails in the child
// (the child's errno is reported back through a close-on-exec pipe).
Result<pid_t> spawn_process(const SpawnOptions& opts);

// The same, the failure given as the system's error number: ENOENT when the
// program is not found, the child's errno when exec failed.
Result<pid_t, int> spawn_process_errno(const SpawnOptions& opts);

// The text as one word for a POSIX shell: in single quotes, each "'" written
// as '\''.
std::string shell_single_quote(std::string_view text);

// Looks a program name up on a PATH value; names with a slash are returned as
// they are when executable.
std::optional<std::string> find_program(const std::string& name, const std::string& path_var);

struct CaptureResult {
  int exit_status = -1;  // the exit code, or 128 + signal
  std::string out;       // standard output (and standard error when merged)
  std::string err;       // standard error, from run_capture_apart
  bool timed_out = false;
};

// Runs a program to its end, collecting standard output (up to max_output
// bytes, the rest is read and dropped). At the deadline the child (and its
// process group) is killed and timed_out is set.
Result<CaptureResult> run_capture(SpawnOptions opts, std::chrono::milliseconds deadline,
                                  bool merge_stderr = false, std::size_t max_output = 1 << 20);

// The same with standard error collected apart, into `err` (each stream
// up to max_output bytes).
Result<CaptureResult> run_capture_apart(SpawnOptions opts, std::chrono::milliseconds deadline,
                                        std::size_t max_output = 1 << 20);

// waitpid that retries on EINTR; returns the exit code or 128 + signal.
int wait_exit_status(pid_t pid);

}  // namespace quarlo
