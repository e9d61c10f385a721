// Column width of a Unicode character on a terminal. The emulator, the
// full-screen interface and text fitting all measure with this one function,
// so a line that fits in one of them fits in the others.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarlo {

// 0 for characters that combine with the previous one (combining marks,
// zero-width joiners and spaces, variation selectors) and for controls,
// 2 for East Asian wide and fullwidth characters and wide emoji, else 1.
int char_width(char32_t cp);

// Sum of the widths of a UTF-8 text; invalid bytes count as one column each
// (they show as a replacement character).
std::size_t text_width(std::string_view utf8);

}  // namespace quarlo
