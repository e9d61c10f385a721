// Reading a terminal's state back as text, for the emulator tests.
#pragma once

#include <string>

#include "session_host/emu/emu_terminal.h"

namespace quarlo::test {

// One screen row as text: wide-character spacers skipped, NUL shown as a
// space, combining characters after their base, trailing spaces trimmed.
std::string row_text(const emu::Row& row);
// Every screen row, each followed by "\n".
std::string screen_text(const emu::Terminal& t);
// The scrollback lines, oldest first, each followed by "\n".
std::string scrollback_text(const emu::Terminal& t);
// Everything the state machine holds that a reader can see: every cell of
// both screens and the scrollback with colours, flags and extras, the
// cursor, the modes and the pen. Two terminals in the same state give the
// same dump.
std::string full_dump(const emu::Terminal& t);
std::string utf8(char32_t cp);

}  // namespace quarlo::test
