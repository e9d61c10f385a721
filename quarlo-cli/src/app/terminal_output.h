// Whether a stream may be written escape sequences (cursor movement, reverse
// video, colour). The prompts, the simple menu and the QR drawing all ask
// here, so a terminal that declared it cannot take them gets plain text from
// every one of them.
#pragma once

#include <optional>
#include <string>

namespace quarlo::cli {

struct TerminalOutput {
  bool escapes = false;  // cursor movement, clearing, reverse video
  bool colour = false;   // colours besides
};

// Escapes: the stream is a terminal and TERM is not exactly "dumb" (unset
// counts as usable). Colour: escapes, and NO_COLOR absent (set to anything,
// even empty, turns colour off and nothing else).
TerminalOutput terminal_output_for(bool is_terminal, const std::optional<std::string>& term,
                                   const std::optional<std::string>& no_color);

// The same for a descriptor, with this process's environment.
TerminalOutput terminal_output(int fd);

}  // namespace quarlo::cli
