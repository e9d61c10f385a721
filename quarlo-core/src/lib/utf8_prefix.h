// Incremental UTF-8 decoding for streams cut into chunks: how much of the
// bytes is valid, and whether what follows is invalid or a character that
// the end of the chunk cut short (to be completed by the next chunk).
#pragma once

#include <cstddef>
#include <string_view>

namespace quarlo {

// The longest valid prefix and what stops it: `error_len` invalid bytes (1
// to 3), or 0 when the text is valid or ends with a character cut short.
struct Utf8Split {
  std::size_t valid = 0;
  std::size_t error_len = 0;
};
Utf8Split utf8_valid_prefix(std::string_view s);

}  // namespace quarlo
