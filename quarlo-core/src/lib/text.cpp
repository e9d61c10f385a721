#include "lib/text.h"

#include <cstdint>

namespace quarlo {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character starting at s[i]; its length, or 0 when it is not a
// well-formed sequence of one to three bytes (no white space needs four).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& c) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size() && (b(1) & 0xC0) == 0x80) {
    c = ((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return c >= 0x80 ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size() && (b(1) & 0xC0) == 0x80 &&
      (b(2) & 0xC0) == 0x80) {
    c = ((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return c >= 0x800 ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::uint32_t c = 0;
    std::size_t n = decode_at(s, start, c);
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: step back over continuation bytes to the lead byte.
  while (!s.empty()) {
    std::size_t lead = s.size() - 1;
    while (lead > 0 && s.size() - lead < 3 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80)
      --lead;
    std::uint32_t c = 0;
    std::size_t n = decode_at(s, lead, c);
    if (n == 0 || lead + n != s.size() || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace quarlo
