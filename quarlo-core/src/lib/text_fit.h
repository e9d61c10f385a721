// Fitting text into a number of terminal columns: cutting it at its end or in
// its middle with "…", or keeping its last columns. Widths come from
// char_width, so what fits here fits on the screen the emulator and the
// full-screen view draw.
//
// Pure functions, safe on any thread. Bytes that are not UTF-8 count as one
// column each and come out as U+FFFD where a text is cut; a combining mark
// never leaves its base.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarlo {

// The text when it takes at most `columns` columns, else its longest start
// that leaves one column for "…", followed by "…"; empty for 0 columns.
std::string fit_width(std::string_view text, std::size_t columns);

// The text when it fits, else its first ⌊columns/2⌋ columns, "…" and its last
// columns − ⌊columns/2⌋ − 1 columns; empty for 0 columns.
std::string fit_width_middle(std::string_view text, std::size_t columns);

// The longest end of the text that takes at most `columns` columns.
std::string last_columns(std::string_view text, std::size_t columns);

}  // namespace quarlo
