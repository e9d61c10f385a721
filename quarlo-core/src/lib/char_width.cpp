#include "lib/char_width.h"

#include <utf8proc.h>

#include <array>

namespace quarlo {
namespace {

int uncached_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp > 0x10FFFF) return 1;
  auto c = static_cast<utf8proc_int32_t>(cp);
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return 0;
    case UTF8PROC_CATEGORY_CF:
      // Soft hyphen is shown; the other format characters (joiners,
      // direction marks) take no column.
      return cp == 0x00AD ? 1 : 0;
    default:
      break;
  }
  int w = utf8proc_charwidth(c);
  if (w < 0) return 1;
  return w > 2 ? 2 : w;
}

// Widths of the Basic Multilingual Plane, two bits each, built on first use:
// the emulator asks for every non-ASCII character it prints.
struct BmpTable {
  std::array<std::uint8_t, 0x10000 / 4> packed{};
  BmpTable() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      auto w = static_cast<std::uint8_t>(uncached_width(cp));
      packed[cp >> 2] |= static_cast<std::uint8_t>(w << ((cp & 3) * 2));
    }
  }
};

const BmpTable& bmp_table() {
  static const BmpTable table;
  return table;
}

}  // namespace

int char_width(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return 1;
  if (cp < 0x10000) return (bmp_table().packed[cp >> 2] >> ((cp & 3) * 2)) & 3;
  return uncached_width(cp);
}

std::size_t text_width(std::string_view utf8) {
  std::size_t total = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data() + i),
                              static_cast<utf8proc_ssize_t>(utf8.size() - i), &cp);
    if (n <= 0) {
      total += 1;
      i += 1;
      continue;
    }
    total += static_cast<std::size_t>(char_width(static_cast<char32_t>(cp)));
    i += static_cast<std::size_t>(n);
  }
  return total;
}

}  // namespace quarlo
