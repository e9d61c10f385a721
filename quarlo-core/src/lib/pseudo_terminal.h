// Pseudo-terminals (named apart from the system <pty.h>, which users of
// openpty still include): a master and slave pair opened close-on-exec from birth,
// the window size, and the foreground process group the master sees.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "lib/fd.h"
#include "lib/result.h"

namespace quarlo {

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// A new pair with the given window size. Neither side becomes our
// controlling terminal; both are close-on-exec, so only the child that is
// handed the slave explicitly ever holds it. The error is the system's text.
Result<PtyPair> open_pty(std::uint16_t cols, std::uint16_t rows);

// Sets the window size (no pixel size); the kernel sends SIGWINCH to the
// terminal's foreground group. The error is the system's text.
Status set_pty_size(int fd, std::uint16_t cols, std::uint16_t rows);

// The foreground process group of the terminal behind `fd`, when there is
// one and it is positive.
std::optional<pid_t> pty_foreground_pgid(int fd);

// Sends a signal to the process group led by `leader` (a session child is
// the leader of its own session and group). False with errno set on failure.
bool signal_process_group(pid_t leader, int sig);

}  // namespace quarlo
