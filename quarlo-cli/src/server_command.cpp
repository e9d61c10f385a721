// `quarlo server`: runs the daemon in the foreground (what the background
// service starts). Its one option is the port.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "daemon.h"

namespace quarlo::cli {

int run_server_command(int argc, char** argv) {
  CLI::App app{"Run the daemon in the foreground.", "quarlo server"};
  std::optional<std::uint16_t> port;
  app.add_option("--port", port, "Port to listen on (default: PORT, else 38787)");
  try {
    // argv[1] is the word "server".
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  int status = run_daemon(DaemonOptions{port});
  // Worker threads may still be running: leave without waiting for them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace quarlo::cli
