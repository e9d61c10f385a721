// `quarlo server`: runs the daemon in the foreground (what the background
// service starts). Its one option is the port.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "daemon/daemon.h"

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
  run_daemon(DaemonOptions{port});
}

}  // namespace quarlo::cli
