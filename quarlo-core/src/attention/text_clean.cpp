#include "attention/text_clean.h"

#include <cstring>

#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// The removals are separate passes, each over the result of the one before,
// because one removal can join what the next then matches: ESC, ESC "[m",
// "]0;t", BEL loses its control sequence first and then is a whole
// operating-system command.

bool is_csi_parameter(unsigned char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }
bool is_csi_intermediate(unsigned char c) { return c >= 0x20 && c <= 0x2F; }
bool is_csi_final(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// `in` without the sequences that `match` finds: `match(i)` gives the end
// of the sequence starting with the ESC at `i`, or 0 when none starts there.
// Matches never overlap: the search goes on after a removed sequence.
template <class Match>
std::string remove_escapes(std::string_view in, Match match) {
  std::string out;
  out.reserve(in.size());
  std::size_t kept = 0;  // start of the stretch not yet copied
  std::size_t i = 0;
  while (i < in.size()) {
    const void* p = std::memchr(in.data() + i, kEsc, in.size() - i);
    if (!p) break;
    i = static_cast<std::size_t>(static_cast<const char*>(p) - in.data());
    if (std::size_t end = match(i)) {
      out.append(in.substr(kept, i - kept));
      kept = i = end;
    } else {
      ++i;
    }
  }
  out.append(in.substr(kept));
  return out;
}

std::string remove_control_sequences(std::string_view in) {
  return remove_escapes(in, [in](std::size_t i) -> std::size_t {
    std::size_t j = i + 1;
    if (j >= in.size() || in[j] != '[') return 0;
    ++j;
    while (j < in.size() && is_csi_parameter(static_cast<unsigned char>(in[j]))) ++j;
    while (j < in.size() && is_csi_intermediate(static_cast<unsigned char>(in[j]))) ++j;
    if (j >= in.size() || !is_csi_final(static_cast<unsigned char>(in[j]))) return 0;
    return j + 1;
  });
}

std::string remove_os_commands(std::string_view in) {
  // Once one command finds no terminator, none after it can.
  bool unterminated = false;
  return remove_escapes(in, [in, &unterminated](std::size_t i) -> std::size_t {
    if (unterminated || i + 1 >= in.size() || in[i + 1] != ']') return 0;
    for (std::size_t j = i + 2; j < in.size(); ++j) {
      if (in[j] == kBel) return j + 1;
      if (in[j] == kEsc && j + 1 < in.size() && in[j + 1] == '\\') return j + 2;
    }
    unterminated = true;
    return 0;
  });
}

bool is_two_char_final(unsigned char c) { return (c >= '@' && c <= 'Z') || (c >= '\\' && c <= '_'); }

// Two-character escapes and carriage returns in one pass: neither removal
// can make a match of the other, since a CR is never the second character
// of an escape and the escape's test reads the text before CRs go.
std::string remove_short_escapes_and_returns(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t kept = 0;  // start of the stretch not yet copied
  std::size_t i = 0;
  // Output runs through here in bulk: the stretches between CRs and escapes
  // are copied whole.
  for (;;) {
    while (i < in.size() && in[i] != '\r' && in[i] != kEsc) ++i;
    if (i == in.size()) break;
    std::size_t skip = 0;
    if (in[i] == '\r')
      skip = 1;
    else if (i + 1 < in.size() && is_two_char_final(static_cast<unsigned char>(in[i + 1])))
      skip = 2;
    if (skip == 0) {
      ++i;
      continue;
    }
    out.append(in.substr(kept, i - kept));
    kept = i = i + skip;
  }
  out.append(in.substr(kept));
  return out;
}

bool is_dropped_glyph(char32_t c) {
  return (c >= 0x2800 && c <= 0x28FF) || c == 0x2722 || c == 0x2733 || c == 0x2736 ||
         c == 0x273B || c == 0x273D || (c >= 0x25D0 && c <= 0x25D3) || c == 0x00B7;
}

std::string normalize_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool in_digits = false;
  std::size_t i = 0;
  while (i < line.size()) {
    auto b = static_cast<unsigned char>(line[i]);
    if (b >= '0' && b <= '9') {
      if (!in_digits) out += '#';
      in_digits = true;
      ++i;
      continue;
    }
    std::size_t start = i;
    auto c = utf8_decode_at(line, i);
    if (c && is_dropped_glyph(*c)) {
      in_digits = false;
      continue;
    }
    in_digits = false;
    out.append(line.substr(start, i - start));
  }
  out.resize(trim_space_end(out).size());
  return out;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  if (text.find(kEsc) == std::string_view::npos) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    return remove_short_escapes_and_returns(text);
  }
  return remove_short_escapes_and_returns(remove_os_commands(remove_control_sequences(text)));
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character starts with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string normalize_screen_text(std::string_view text) {
  std::string out;
  std::size_t pending_breaks = 0;  // empty lines wait until a non-empty one follows
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string norm = normalize_line(line);
    if (norm.empty()) {
      ++pending_breaks;
    } else {
      if (!out.empty() || pending_breaks > 0) {
        // The break after the previous line, then one per empty line.
        if (!out.empty()) out += '\n';
        out.append(pending_breaks, '\n');
      }
      pending_breaks = 0;
      out += norm;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

}  // namespace quarlo
