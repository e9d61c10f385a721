#include "lib/encoding.h"

#include <array>
#include <cstring>

namespace quarlo {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<int8_t, 256> make_table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// Base64 of a download's MiB sits on the bulk paths twice (encoded here,
// decoded by the phone), so both ways go by tables: two characters per
// 12 bits when encoding, and when decoding one table per place in a group
// whose entries are already shifted into place, a bit above the 24 marking
// a character outside the alphabet.
struct Alphabet {
  const char* chars;
  std::array<int8_t, 256> values;
  std::array<uint16_t, 4096> pairs;         // the two characters, in memory order
  std::array<std::array<uint32_t, 256>, 4> placed;
};

constexpr uint32_t kNotInAlphabet = 1u << 24;

Alphabet make_alphabet(const char* chars) {
  Alphabet a{chars, make_table(chars), {}, {}};
  for (std::size_t i = 0; i < a.pairs.size(); ++i) {
    const char two[2] = {chars[i >> 6], chars[i & 63]};
    std::memcpy(&a.pairs[i], two, 2);
  }
  for (int place = 0; place < 4; ++place)
    for (int c = 0; c < 256; ++c) {
      const int v = a.values[static_cast<std::size_t>(c)];
      a.placed[static_cast<std::size_t>(place)][static_cast<std::size_t>(c)] =
          v < 0 ? kNotInAlphabet : static_cast<uint32_t>(v) << (18 - 6 * place);
    }
  return a;
}

const Alphabet& standard_alphabet() {
  static const Alphabet a = make_alphabet(kStd);
  return a;
}

const Alphabet& url_alphabet() {
  static const Alphabet a = make_alphabet(kUrl);
  return a;
}

// Written through a pointer into text sized once.
std::string encode(const void* data, std::size_t len, const Alphabet& a, bool pad) {
  const auto* p = static_cast<const uint8_t*>(data);
  const char* alphabet = a.chars;
  const std::size_t rest = len % 3;
  const std::size_t size = len / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(size, '=');
  char* o = out.data();
  std::size_t i = 0;
  // Six bytes to eight characters while eight bytes can be loaded.
  for (; i + 8 <= len; i += 6, o += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w = __builtin_bswap64(w) >> 16;  // the six bytes, first one highest
    uint16_t c[4] = {a.pairs[(w >> 36) & 4095], a.pairs[(w >> 24) & 4095],
                     a.pairs[(w >> 12) & 4095], a.pairs[w & 4095]};
    std::memcpy(o, c, 8);
  }
  for (; i + 3 <= len; i += 3, o += 4) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, &a.pairs[v >> 12], 2);
    std::memcpy(o + 2, &a.pairs[v & 4095], 2);
  }
  if (rest == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

// Decodes unpadded groups; `text` holds only alphabet characters.
std::optional<Bytes> decode_body(std::string_view text, const Alphabet& a) {
  std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  out.reserve(out.size() + 2);
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  const auto& [d0, d1, d2, d3] = a.placed;
  uint8_t* o = out.data();
  uint32_t bad = 0;
  std::size_t i = 0;
  // Eight characters to six bytes, stored as one word into what the next
  // group overwrites (the loop stops while at least two bytes stay ahead).
  for (; i + 12 <= text.size(); i += 8, o += 6) {
    const uint64_t hi = d0[t[i]] | d1[t[i + 1]] | d2[t[i + 2]] | d3[t[i + 3]];
    const uint64_t lo = d0[t[i + 4]] | d1[t[i + 5]] | d2[t[i + 6]] | d3[t[i + 7]];
    bad |= static_cast<uint32_t>(hi | lo);
    const uint64_t w = __builtin_bswap64((hi << 40) | (lo << 16));
    std::memcpy(o, &w, 8);
  }
  for (; i + 4 <= text.size(); i += 4, o += 3) {
    const uint32_t v = d0[t[i]] | d1[t[i + 1]] | d2[t[i + 2]] | d3[t[i + 3]];
    bad |= v;
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
  }
  if (bad & kNotInAlphabet) return std::nullopt;
  auto val = [&](std::size_t k) { return a.values[t[k]]; };
  if (rest == 2) {
    int a0 = val(i), b = val(i + 1);
    if ((a0 | b) < 0 || (b & 0x0f) != 0) return std::nullopt;
    out.push_back(uint8_t((a0 << 2) | (b >> 4)));
  } else if (rest == 3) {
    int a0 = val(i), b = val(i + 1), c = val(i + 2);
    if ((a0 | b | c) < 0 || (c & 0x03) != 0) return std::nullopt;
    out.push_back(uint8_t((a0 << 2) | (b >> 4)));
    out.push_back(uint8_t(((b & 0x0f) << 4) | (c >> 2)));
  }
  return out;
}

}  // namespace

std::string hex_lower(const void* data, std::size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(const void* data, std::size_t len) {
  return encode(data, len, standard_alphabet(), true);
}

std::string base64url_encode(const void* data, std::size_t len) {
  return encode(data, len, url_alphabet(), false);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_body(text.substr(0, text.size() - pad), standard_alphabet());
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  return decode_body(text, url_alphabet());
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {

bool ascii_alnum(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'); }

// Bytes `keep` accepts stay; a space becomes "+" when `space_plus`; every
// other byte is "%XX" in upper case.
template <class Keep>
std::string percent_encode_with(std::string_view text, Keep keep, bool space_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (keep(b)) {
      out += c;
    } else if (space_plus && b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
  return percent_encode_with(
      text, [](unsigned char b) { return ascii_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~'; }, false);
}

std::string form_encode(std::string_view text) {
  return percent_encode_with(
      text, [](unsigned char b) { return ascii_alnum(b) || b == '*' || b == '-' || b == '.' || b == '_'; }, true);
}

}  // namespace quarlo
