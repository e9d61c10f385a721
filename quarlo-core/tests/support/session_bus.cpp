#include "support/session_bus.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"

namespace quarlo::test {

SessionBus::SessionBus() {
  if (!find_program("dbus-daemon", env_get("PATH").value_or("/usr/bin:/bin"))) {
    why_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
    return;
  }
  auto pipe = make_pipe();
  if (!pipe) {
    why_ = pipe.error();
    return;
  }
  SpawnOptions o;
  o.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
            "--print-address=" + std::to_string(pipe->write.get())};
  o.keep_fds = {pipe->write.get()};
  o.stdin_fd = kDevNull;
  o.stdout_fd = kDevNull;
  o.stderr_fd = kDevNull;
  o.new_process_group = true;
  auto pid = spawn_process(o);
  if (!pid) {
    why_ = "dbus-daemon did not start: " + pid.error();
    return;
  }
  pid_ = *pid;
  pipe->write.reset();
  // The address comes as one line once the bus accepts connections.
  std::string line;
  for (;;) {
    pollfd p{pipe->read.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char c;
    if (::read(pipe->read.get(), &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  if (line.empty()) {
    why_ = "dbus-daemon gave no address";
    return;
  }
  address_ = line;
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    (void)wait_exit_status(pid_);
  }
}

}  // namespace quarlo::test
