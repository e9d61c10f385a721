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

// Hidden: `native-attach <id>` joins this terminal to a session;
// `native-attach-guard` is the helper that restores the terminal when the
// attach client is killed.
int run_native_attach_command(int argc, char** argv);
int run_native_attach_guard_command(int argc, char** argv);

}  // namespace quarlo::cli
