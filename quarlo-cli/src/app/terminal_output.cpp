#include "app/terminal_output.h"

#include <unistd.h>

#include "lib/env.h"

namespace quarlo::cli {

TerminalOutput terminal_output_for(bool is_terminal, const std::optional<std::string>& term,
                                   const std::optional<std::string>& no_color) {
  TerminalOutput out;
  out.escapes = is_terminal && term != "dumb";
  out.colour = out.escapes && !no_color;
  return out;
}

TerminalOutput terminal_output(int fd) {
  return terminal_output_for(::isatty(fd) == 1, env_get("TERM"), env_get("NO_COLOR"));
}

}  // namespace quarlo::cli
