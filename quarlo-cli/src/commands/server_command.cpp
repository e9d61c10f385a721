// `quarlo server`: runs the daemon in the foreground (what the background
// service starts). The tree has already settled its port: --port, else
// PORT, else 38787.
#include "commands/commands.h"
#include "daemon/daemon.h"

namespace quarlo::cli {

int run_server_command(const Command& command) { run_daemon(DaemonOptions{command.port}); }

}  // namespace quarlo::cli
