#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// How many bytes the UTF-8 sequence that starts with `lead` takes: 1 for
// ASCII, 2 to 4 for a lead byte, 0 for a byte that starts none.
std::size_t utf8_sequence_length(unsigned char lead);

// The character at byte `i`, moving `i` past it; nothing for invalid bytes,
// with `i` moved past them. For walking a text character by character.
std::optional<char32_t> utf8_decode_at(std::string_view s, std::size_t& i);

// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view s);

// utf8_lossy over a text that arrives in pieces, exactly as over the whole:
// each piece's text comes out once it is whole, a character cut between two
// pieces is joined first.
class Utf8LossyStream {
 public:
  // The text made whole by this piece; valid until the next call.
  std::string_view add(std::string_view bytes);
  // The end: what was held back, as utf8_lossy makes it of an unfinished
  // character.
  std::string finish();

 private:
  std::string carry_;
  std::string out_;
};

// The code points of strict UTF-8 text; nothing when the text is not valid.
std::optional<std::u32string> utf8_code_points(std::string_view s);

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// no-break spaces, the U+2000 range, line and paragraph separators, ...).
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. Bytes that are not
// valid UTF-8 are never white space.
std::string_view trim_space(std::string_view s);
// The text without Unicode white space at its end.
std::string_view trim_space_end(std::string_view s);

// The words of the text, split at runs of Unicode white space; bytes that
// are not valid UTF-8 become U+FFFD first.
std::vector<std::string> split_white_space(std::string_view s);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values
// beyond U+10FFFF, which have none).
void append_utf8(std::string& out, char32_t cp);

// The text without its control characters (U+0000 to U+001F, U+007F to
// U+009F); bytes that are not valid UTF-8 become U+FFFD.
std::string without_controls(std::string_view text);

}  // namespace quarlo
