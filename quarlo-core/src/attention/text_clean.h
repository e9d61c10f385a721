// Terminal output as plain text, for attention detection and the web
// preview's scan of session output: escape sequences and carriage returns
// taken out, texts cut by characters, and a screen capture in a comparison
// form in which a moved spinner or a ticking counter changes nothing.
//
// Pure functions: no state, no lock, no failure. Texts handed in are UTF-8;
// "characters" are Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarlo {

// The text without control sequences (ESC "[" parameters, intermediates and
// a final byte), without operating-system commands that have their BEL or
// ESC "\" terminator, without two-character escapes (ESC and one of "@" to
// "Z", "\" to "_"), in that order, and without carriage returns. Any other
// ESC and every other control character stay; an unterminated command loses
// only its ESC "]".
std::string strip_ansi(std::string_view text);

// The first `n` characters (the whole text when it has no more).
std::string_view truncate_chars(std::string_view text, std::size_t n);

// The comparison form of a screen capture: lines split at LF (a CR before it
// belongs to the break), every run of ASCII digits as one "#", spinner and
// progress glyphs dropped (a dropped glyph ends a run of digits), trailing
// white space and trailing empty lines removed, lines joined by LF.
std::string normalize_screen_text(std::string_view text);

}  // namespace quarlo
