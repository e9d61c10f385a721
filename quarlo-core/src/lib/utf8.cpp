#include "lib/utf8.h"
#include "lib/utf8_prefix.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace quarlo {
namespace {

// Length of the valid sequence at s[i], or the length of the invalid prefix
// to replace (negative); `cut` tells that the prefix is a valid start that
// the end of the text cut short.
int next_sequence(std::string_view s, std::size_t i, bool* cut = nullptr) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  int n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size()) {
      if (cut) *cut = true;
      return -k;
    }
    auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return -k;
  }
  return n;
}

// The code point of the valid sequence of `n` bytes at s[i].
char32_t decode_sequence(std::string_view s, std::size_t i, int n) {
  auto b = [&](int k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// The first index from `i` on whose byte is not ASCII (or the size): eight
// bytes at a time, as text is mostly ASCII.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // Long ASCII runs (pages, logs) 32 bytes a step.
  while (i + 32 <= s.size()) {
    const auto* p = reinterpret_cast<const __m128i*>(s.data() + i);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1))) != 0) break;
    i += 32;
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while ((i = skip_ascii(s, i)) < s.size()) {
    int n = next_sequence(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

Utf8Split utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    bool cut = false;
    int n = next_sequence(s, i, &cut);
    if (n < 0) return {i, cut ? 0 : static_cast<std::size_t>(-n)};
    i += static_cast<std::size_t>(n);
  }
  return {i, 0};
}

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

std::optional<char32_t> utf8_decode_at(std::string_view s, std::size_t& i) {
  int n = next_sequence(s, i);
  if (n < 0) {
    i += static_cast<std::size_t>(-n);
    return std::nullopt;
  }
  char32_t c = decode_sequence(s, i, n);
  i += static_cast<std::size_t>(n);
  return c;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid runs are copied whole: a file shown as text is megabytes of them.
  std::size_t i = 0, run = 0;
  while ((i = skip_ascii(s, i)) < s.size()) {
    int n = next_sequence(s, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += static_cast<std::size_t>(-n);
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

namespace {

// How many bytes at the end of `s` start a character that is not finished
// there: its first byte within the last three, announcing more bytes than
// follow it. Whatever follows a first byte begins its decoding afresh, so
// holding them back changes nothing of what utf8_lossy makes of the whole.
std::size_t unfinished_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if (c < 0x80) return 0;
    if (c >= 0xC0) {
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return back < need ? back : 0;
    }
  }
  return 0;
}

}  // namespace

std::string_view Utf8LossyStream::add(std::string_view bytes) {
  std::string joined;
  std::string_view data = bytes;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(bytes);
    data = joined;
  }
  const std::size_t held = unfinished_tail(data);
  const std::string_view whole = data.substr(0, data.size() - held);
  if (is_valid_utf8(whole))
    out_.assign(whole);
  else
    out_ = utf8_lossy(whole);
  carry_.assign(data.substr(data.size() - held));
  return out_;
}

std::string Utf8LossyStream::finish() {
  std::string rest = utf8_lossy(carry_);
  carry_.clear();
  return rest;
}

std::optional<std::u32string> utf8_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    int n = next_sequence(s, i);
    if (n < 0) return std::nullopt;
    out.push_back(decode_sequence(s, i, n));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_space(std::string_view s) {
  // One forward pass: the first and the last sequence that is not white space.
  std::size_t begin = s.size(), end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    int n = next_sequence(s, i);
    std::size_t len = static_cast<std::size_t>(n < 0 ? -n : n);
    if (n < 0 || !is_unicode_space(decode_sequence(s, i, n))) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

std::string_view trim_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    int n = next_sequence(s, start);
    if (n < 0 || start + static_cast<std::size_t>(n) != end ||
        !is_unicode_space(decode_sequence(s, start, n)))
      break;
    end = start;
  }
  return s.substr(0, end);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out.append("\xEF\xBF\xBD");
      return;
    }
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else if (cp <= 0x10FFFF) {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  } else {
    out.append("\xEF\xBF\xBD");
  }
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> words;
  auto points = utf8_code_points(utf8_lossy(s));
  if (!points) return words;
  std::string word;
  for (char32_t cp : *points) {
    if (is_unicode_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    append_utf8(word, cp);
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string without_controls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::optional<char32_t> c = utf8_decode_at(text, i);
    if (!c) {
      append_utf8(out, U'\uFFFD');
      continue;
    }
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) continue;
    append_utf8(out, *c);
  }
  return out;
}

}  // namespace quarlo
