#include "lib/text_fit.h"

#include "lib/char_width.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The longest start taking at most `columns` columns, invalid bytes replaced.
std::string first_columns(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t used = 0, i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    auto cp = utf8_decode_at(text, at);
    const std::size_t w = cp ? static_cast<std::size_t>(char_width(*cp)) : 1;
    if (used + w > columns) break;
    out.append(cp ? text.substr(i, at - i) : kReplacement);
    used += w;
    i = at;
  }
  return out;
}

}  // namespace

std::string fit_width(std::string_view text, std::size_t columns) {
  if (text_width(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  return first_columns(text, columns - 1) + std::string(kEllipsis);
}

std::string fit_width_middle(std::string_view text, std::size_t columns) {
  if (text_width(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  const std::size_t head = columns / 2;
  return first_columns(text, head) + std::string(kEllipsis) +
         last_columns(text, columns - head - 1);
}

std::string last_columns(std::string_view text, std::size_t columns) {
  std::size_t start = text.size(), used = 0;
  while (start > 0) {
    std::size_t begin = start - 1;
    // Back to the lead byte, at most three continuation bytes away.
    while (begin > 0 && start - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80)
      --begin;
    std::size_t at = begin;
    auto cp = utf8_decode_at(text, at);
    if (at != start) {  // not one character: the last byte alone is invalid
      begin = start - 1;
      cp.reset();
    }
    const std::size_t w = cp ? static_cast<std::size_t>(char_width(*cp)) : 1;
    if (used + w > columns) break;
    used += w;
    start = begin;
  }
  // Marks whose base did not fit are dropped with it.
  std::string out;
  std::size_t i = start;
  bool seen_base = false;
  while (i < text.size()) {
    std::size_t at = i;
    auto cp = utf8_decode_at(text, at);
    if (!cp) {
      out.append(kReplacement);
      seen_base = true;
    } else if (seen_base || char_width(*cp) > 0) {
      out.append(text.substr(i, at - i));
      seen_base = true;
    }
    i = at;
  }
  return out;
}

}  // namespace quarlo
