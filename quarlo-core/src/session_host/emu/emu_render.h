// Lines of the grid as text: the styled form (SGR sequences and characters,
// what the history keeps and a repaint draws) and the plain form (characters
// only, what history reads and screen captures return).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "session_host/emu/emu_cell.h"

namespace quarlo::emu {

// A repaint stays this far below the 1 MiB frame limit so that a snapshot
// frame with its header still fits.
inline constexpr std::size_t kRepaintCap = 0xff000;
// History lines in one repaint are bounded by this sum of sizes.
inline constexpr std::size_t kRepaintHistoryBudget = 65535;
// Room kept below the cap for the tail after the rows (modes, keypad,
// cursor), so a truncated repaint always ends with it.
inline constexpr std::size_t kRepaintTailRoom = 256;

// Appends the SGR parameters of a colour as foreground (base 38) or
// background (base 48): ";base;5;n" for standard, dim standard and indexed
// colours, ";base;2;r;g;b" for RGB, nothing for the default and special
// colours.
void sgr_color_params(Color c, unsigned base, std::string& out);

// Appends the line up to its last non-blank cell, each change of style
// written as one "ESC [ 0 ; ... m" sequence, and "ESC [ 0 m" at the end
// when the last style is not the default.
void styled_line(const Row& row, std::string& out);

// Appends the line's characters without wide-character spacers, NUL as a
// space, combining characters after their base, trailing white space
// trimmed.
void plain_line(const Row& row, std::string& out);

// Appends `in` without its CSI sequences (ESC [ up to and including the
// next ASCII letter); an ESC not followed by [ stays.
void strip_csi(std::string_view in, std::string& out);

}  // namespace quarlo::emu
