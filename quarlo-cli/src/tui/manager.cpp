#include "tui/manager.h"

#include "app/cli_output.h"

namespace quarlo::cli {

// UNFINISHED: the full-screen view comes with the terminal interface. Until
// then every start takes the path of a screen that cannot be opened: nothing
// was set up, so nothing needs putting back.
void run_manager(std::uint16_t) {
  cli_err("quarlo: could not open the full-screen view (not built yet) — try `quarlo menu`.\n");
}

}  // namespace quarlo::cli
