#include "lib/lower_case.h"

#include <utf8proc.h>

#include "lib/utf8.h"

namespace quarlo {

void lower_case_into(std::string_view utf8, std::string& out) {
  out.resize(utf8.size());
  std::size_t i = 0;
  // ASCII, the usual case of a log line, needs no decoding.
  for (; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) break;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (i == utf8.size()) return;
  out.resize(i);
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      ++i;
      continue;
    }
    const std::optional<char32_t> cp = utf8_decode_at(utf8, i);
    append_utf8(out, cp ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(*cp)))
                        : U'\uFFFD');
  }
}

std::string lower_case(std::string_view utf8) {
  std::string out;
  lower_case_into(utf8, out);
  return out;
}

}  // namespace quarlo
