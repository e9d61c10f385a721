// Entry points of the program's roles.
#pragma once

namespace quarlo::cli {

// The hidden roles `session-host`, `session-host-watch` and
// `session-host-info`, dispatched by hand from main.
bool is_hidden_role(const char* word);
int run_hidden_role(int argc, char** argv);

// Everything else: the user-facing command tree.
int run_command_line(int argc, char** argv);

// `server`: the daemon, until SIGINT or SIGTERM.
int run_server_command(int argc, char** argv);

}  // namespace quarlo::cli
