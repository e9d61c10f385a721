// The hidden roles of the program. Their bodies arrive with the session host.
#include <cstdio>

#include "commands.h"

namespace quarlo::cli {
namespace {
int not_built(const char* word) {
  std::fprintf(stderr, "quarlo: %s is not built yet\n", word);
  return 2;
}
}  // namespace

int run_session_host(int, char**) { return not_built("session-host"); }
int run_session_host_watch(int, char**) { return not_built("session-host-watch"); }
int run_session_host_info(int, char**) { return not_built("session-host-info"); }

}  // namespace quarlo::cli
