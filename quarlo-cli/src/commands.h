// Entry points of the program's roles.
#pragma once

namespace quarlo::cli {

// Hidden roles, dispatched by hand from main.
int run_session_host(int argc, char** argv);
int run_session_host_watch(int argc, char** argv);
int run_session_host_info(int argc, char** argv);

// Everything else: the user-facing command tree.
int run_command_line(int argc, char** argv);

// `server`: the daemon, until SIGINT or SIGTERM.
int run_server_command(int argc, char** argv);

}  // namespace quarlo::cli
