// The user-facing command line. Only --version, `server` and the attach
// client's hidden words exist so far; the command tree arrives with the
// command-line program.
#include <cstdio>
#include <string_view>

#include "commands.h"
#include "lib/version.h"

namespace quarlo::cli {

int run_command_line(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    std::printf("quarlo %s\n", kVersion);
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "server") return run_server_command(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "native-attach")
    return run_native_attach_command(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "native-attach-guard")
    return run_native_attach_guard_command(argc, argv);
  std::string_view word = argc >= 2 ? std::string_view(argv[1]) : std::string_view("(none)");
  std::fprintf(stderr, "quarlo: the command `%.*s` is not built yet\n",
               static_cast<int>(word.size()), word.data());
  return 2;
}

}  // namespace quarlo::cli
