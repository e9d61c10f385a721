// The hidden roles of the program, dispatched by hand from main.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "session_host/host.h"

namespace quarlo::cli {
namespace {
int not_built(const char* word) {
  std::fprintf(stderr, "quarlo: %s is not built yet\n", word);
  return 2;
}
}  // namespace

int run_session_host(int argc, char** argv) {
  return session_host::session_host_main(std::vector<std::string>(argv + 1, argv + argc));
}
int run_session_host_watch(int, char**) { return not_built("session-host-watch"); }
int run_session_host_info(int, char**) { return not_built("session-host-info"); }

}  // namespace quarlo::cli
