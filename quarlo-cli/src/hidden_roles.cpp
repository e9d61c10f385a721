// The hidden roles of the program, dispatched by hand from main: the
// session host and its two client tools.
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "session_host/host.h"

namespace quarlo::cli {

bool is_hidden_role(const char* word) {
  std::string_view w = word;
  return w == "session-host" || w == "session-host-watch" || w == "session-host-info";
}

int run_hidden_role(int argc, char** argv) {
  return session_host::session_host_main(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace quarlo::cli
