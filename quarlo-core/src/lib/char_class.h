// Letters and digits of any script, for code that keeps or looks for the
// words of a text and ignores its punctuation and drawing. One table answers
// both questions for every character.
//
// "Alphabetic" is the Unicode Alphabetic property: the letters, the letter
// numbers and the marks and symbols Unicode counts with them (U+0345, the
// circled letters). "Numeric" is the categories Nd, Nl and No.
#pragma once

#include <string_view>

namespace quarlo {

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Whether a UTF-8 text holds an alphabetic character (invalid bytes hold
// none).
bool has_alphabetic(std::string_view utf8);

}  // namespace quarlo
