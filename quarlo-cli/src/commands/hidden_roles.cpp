// The hidden roles of the program, dispatched by hand from main: the
// session host and its two client tools.
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_output.h"
#include "commands/commands.h"
#include "lib/utf8.h"
#include "session_host/host.h"

namespace quarlo::cli {

bool is_hidden_role(const char* word) {
  std::string_view w = word;
  return w == "session-host" || w == "session-host-watch" || w == "session-host-info";
}

int run_hidden_role(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) {
      cli_err(args.front() + ": arguments must be UTF-8\n");
      return kExitUsage;
    }
  }
  return session_host::session_host_main(args);
}

}  // namespace quarlo::cli
