#include "app/cli_text.h"

#include <utf8proc.h>

#include <cstdio>

#include "foundation/install_layout.h"
#include "lib/char_width.h"
#include "lib/text_fit.h"
#include "lib/utf8.h"

namespace quarlo::cli {
namespace {

bool needs_code_escape(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  auto cps = utf8_code_points(utf8_lossy(text));
  for (char32_t cp : cps.value_or(std::u32string{})) {
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      default:
        if (needs_code_escape(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Count every byte that does not continue a sequence; invalid bytes count
  // one each, as they would show.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = text_width(text); n < width; ++n) out.push_back(' ');
  return out;
}

std::string table_cell(std::string_view text, std::size_t width) {
  return pad_right(fit_width(text, width), width);
}

std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

const std::string& StartHint::text() {
  if (!text_) text_ = std::string(headless_dir_() ? kStartHintStandalone : kStartHintApp);
  return *text_;
}

const std::string& start_hint() {
  static StartHint hint([] { return headless_install_dir(); });
  return hint.text();
}

}  // namespace quarlo::cli
