#include "lib/pseudo_terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace quarlo {

Result<PtyPair> open_pty(std::uint16_t cols, std::uint16_t rows) {
  // posix_openpt takes O_CLOEXEC where openpty cannot, so no descriptor is
  // ever open without the flag.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail(errno_text(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return fail(errno_text(errno));
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return fail(errno_text(e));
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail(errno_text(errno));
  if (auto s = set_pty_size(master.get(), cols, rows); !s) return fail(s.error());
  return PtyPair{std::move(master), std::move(slave)};
}

Status set_pty_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return fail(errno_text(errno));
  return {};
}

std::optional<pid_t> pty_foreground_pgid(int fd) {
  pid_t pg = ::tcgetpgrp(fd);
  if (pg <= 0) return std::nullopt;
  return pg;
}

bool signal_process_group(pid_t leader, int sig) {
  return leader > 1 && ::kill(-leader, sig) == 0;
}

}  // namespace quarlo
