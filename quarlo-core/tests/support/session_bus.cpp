#include "support/session_bus.h"

#include <signal.h>
#include <unistd.h>

#include "lib/env.h"
#include "lib/spawn.h"
#include "support/test_support.h"

namespace quarlo::test {

SessionBus::SessionBus() {
  if (!find_program("dbus-daemon", env_get("PATH").value_or("/usr/bin:/bin"))) {
    why_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
    return;
  }
  auto bus = spawn_announcing({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"});
  pid_ = bus.pid;
  if (bus.line.empty()) {
    why_ = bus.why;
    return;
  }
  address_ = bus.line;
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    (void)wait_exit_status(pid_);
  }
}

}  // namespace quarlo::test
