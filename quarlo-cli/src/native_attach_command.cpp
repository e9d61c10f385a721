// `quarlo native-attach <id>` and `quarlo native-attach-guard`: hidden
// words that terminal scripts and the daemon's output hub run; the work is
// in native_attach.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "commands.h"
#include "native_attach.h"

namespace quarlo::cli {

int run_native_attach_command(int argc, char** argv) {
  CLI::App app{"Attach this terminal to a session.", "quarlo native-attach"};
  std::string id;
  std::optional<std::string> socket;
  bool embedded = false;
  // The daemon puts `--` before the id, so an id may begin with "-".
  app.add_option("id", id, "Session id")->required();
  app.add_option("--socket", socket, "Use this socket instead of looking the session up");
  app.add_flag("--embedded", embedded,
               "Run inside the daemon's output hub: no leave keys, no guard");
  try {
    // argv[1] is the word "native-attach".
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kAttachFailed;
  }
  int status = native_attach(id, socket, embedded);
  // The standard-input thread may still be blocked in a read: end here,
  // without running destructors under it.
  std::fflush(nullptr);
  ::_exit(status);
}

int run_native_attach_guard_command(int argc, char** argv) {
  CLI::App app{"Restore the terminal when the attach client is gone.",
               "quarlo native-attach-guard"};
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  return run_attach_guard();
}

}  // namespace quarlo::cli
