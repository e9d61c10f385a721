// quarlo: one program, several roles. The hidden words that the daemon uses
// to start session hosts and watchers are dispatched before any parsing, so
// their command lines never meet the user-facing parser.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "commands/commands.h"
#include "lib/env.h"
#include "session_backend/native.h"

namespace {

// A standard descriptor that is closed at start is opened on /dev/null:
// otherwise the next file this process opens would become its standard
// output, and a message would be written into it.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_streams();
  // A peer that goes away must give EPIPE, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Only this program may host sessions with its own executable.
  quarlo::set_running_as_cli();
  quarlo::env_init();

  if (argc >= 2 && quarlo::cli::is_hidden_role(argv[1]))
    return quarlo::cli::run_hidden_role(argc, argv);
  return quarlo::cli::run_cli(argc, argv);
}
