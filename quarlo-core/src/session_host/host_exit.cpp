// The end of a session host: when its child ends, every client gets the
// Exit frame, the socket and lock file go, and the process follows 2 s later.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "session_host/host.h"

namespace quarlo::session_host {

void run_child_waiter(StatePtr state) {
  ChildStatus status;
  status.ended = true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(state->child_pid), &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    // A child ended by a signal reports code 1; the signal itself is only
    // logged.
    status.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
  }

  {
    std::lock_guard slk(state->socket_mu);
    state->ending = true;
    ::unlink(state->socket_path.c_str());
    ::unlink(state->lock_path.c_str());
  }

  {
    auto lk = state->lock_inner();
    state->in.child = status;
    auto frame = share_frame(exit_frame(status));
    for (const auto& c : state->in.clients) queue_frame(*c, frame);
  }
  std::this_thread::sleep_for(kExitLinger);
  end_host_process(0);
}

}  // namespace quarlo::session_host
