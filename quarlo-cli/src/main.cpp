// quarlo: one program, several roles. The hidden words that the daemon uses
// to start session hosts and watchers are dispatched before any parsing, so
// their command lines never meet the user-facing parser.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "commands.h"
#include "lib/env.h"
#include "session_backend/native.h"

int main(int argc, char** argv) {
  // Only this program may host sessions with its own executable.
  quarlo::set_running_as_cli();
  // A peer that goes away must give EPIPE, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  quarlo::env_init();

  if (argc >= 2 && quarlo::cli::is_hidden_role(argv[1]))
    return quarlo::cli::run_hidden_role(argc, argv);
  return quarlo::cli::run_command_line(argc, argv);
}
