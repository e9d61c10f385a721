#include "tui/pair.h"

#include "app/cli_output.h"

namespace quarlo::cli {

// UNFINISHED: the pairing display comes with the full-screen interface.
int run_pair(const PairOptions&) { exit_with_error("`pair` is not built yet"); }

}  // namespace quarlo::cli
