#include "lib/encoding.h"
#include "lib/cpu_features.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// ---- the wide paths: 24 bytes to 32 characters and back with AVX2 ----
//
// Encoding: each 128-bit lane takes 12 bytes, spreads every three into a
// 32-bit word, moves the four 6-bit groups into the four bytes with two
// multiplies, and turns the values into characters by adding one offset per
// range (A-Z, a-z, 0-9, and the two last characters), found by a shuffle.
// Decoding: one shuffle by the low and one by the high nibble of each
// character name the classes it could be in; a character whose two answers
// share a bit is outside the alphabet. A third shuffle by the high nibble
// gives the offset back to the value (the character that shares its high
// nibble with a range of another offset looks in a slot of its own), and
// two multiply-adds pack four values into three bytes.

#if defined(__x86_64__) && defined(__GNUC__)
#define QUARLO_BASE64_WIDE 1

struct WideTables {
  std::array<int8_t, 16> encode_offsets{};  // by the squeezed value, see encode_wide
  std::array<uint8_t, 16> by_low{};         // classes where that low nibble is foreign
  std::array<uint8_t, 16> by_high{};        // the class of that high nibble
  std::array<int8_t, 16> roll{};            // character to value, by high nibble
  uint8_t odd_one = 0;                      // looked up at its high nibble + 8
};

constexpr WideTables make_wide_tables(const char* chars) {
  WideTables w;
  // encode: values 0..25 go to slot 13, 26..51 to slot 0, 52..61 to
  // slots 1..10, 62 to 11 and 63 to 12.
  w.encode_offsets[13] = static_cast<int8_t>(chars[0]);
  w.encode_offsets[0] = static_cast<int8_t>(chars[26] - 26);
  for (int s = 1; s <= 10; ++s) w.encode_offsets[s] = static_cast<int8_t>(chars[52] - 52);
  w.encode_offsets[11] = static_cast<int8_t>(chars[62] - 62);
  w.encode_offsets[12] = static_cast<int8_t>(chars[63] - 63);
  // decode classes: the high nibbles with the same set of accepted low
  // nibbles share one bit; a set of all sixteen needs none.
  std::array<uint16_t, 16> accepted{};
  for (int v = 0; v < 64; ++v) {
    const auto c = static_cast<uint8_t>(chars[v]);
    accepted[c >> 4] = static_cast<uint16_t>(accepted[c >> 4] | 1u << (c & 15));
  }
  std::array<uint16_t, 8> sets{};
  int classes = 0;
  for (int h = 0; h < 16; ++h) {
    if (accepted[h] == 0xFFFF) continue;
    int k = 0;
    while (k < classes && sets[k] != accepted[h]) ++k;
    if (k == classes) {
      if (classes == 8) throw "too many classes for one byte";
      sets[classes++] = accepted[h];
    }
    w.by_high[h] = static_cast<uint8_t>(1u << k);
    for (int l = 0; l < 16; ++l)
      if (!(accepted[h] >> l & 1)) w.by_low[l] = static_cast<uint8_t>(w.by_low[l] | 1u << k);
  }
  // decode offsets: one per high nibble; the last character whose offset
  // differs from the rest of its nibble takes the slot 8 further on.
  bool set[16] = {};
  for (int v = 0; v < 64; ++v) {
    const auto c = static_cast<uint8_t>(chars[v]);
    const int h = c >> 4;
    const auto off = static_cast<int8_t>(v - c);
    if (!set[h]) {
      set[h] = true;
      w.roll[h] = off;
    } else if (w.roll[h] != off) {
      if (w.odd_one != 0 || set[h + 8]) throw "two characters out of line";
      w.odd_one = c;
      set[h + 8] = true;
      w.roll[h + 8] = off;
    }
  }
  return w;
}

constexpr WideTables kWideStd = make_wide_tables(kStd);
constexpr WideTables kWideUrl = make_wide_tables(kUrl);

__attribute__((target("avx2"))) inline __m256i both_lanes(const void* table16) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(table16)));
}

// Whole steps of 24 of the first `n` bytes while 28 can be read; the count
// of bytes taken.
__attribute__((target("avx2"))) std::size_t encode_wide(const uint8_t* p, std::size_t n,
                                                      std::size_t readable, char* o,
                                                      const WideTables& w) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = both_lanes(w.encode_offsets.data());
  std::size_t i = 0;
  for (; i + 24 <= n && i + 28 <= readable; i += 24, o += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    in = _mm256_shuffle_epi8(in, spread);  // per word: b1 b0 b2 b1
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(ac, bd);  // one 6-bit value a byte
    // 0..25 -> 13, 26..51 -> 0, 52..63 -> 1..12
    __m256i slot = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    slot = _mm256_or_si256(slot, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, slot));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), text);
  }
  return i;
}

// Whole steps of 32 characters while 12 more follow (the 32-byte store
// then stays inside the output); the count of characters taken, or nothing
// when one of them is outside the alphabet.
__attribute__((target("avx2"))) std::optional<std::size_t> decode_wide(const uint8_t* t,
                                                                       std::size_t len, uint8_t* o,
                                                                       const WideTables& w) {
  const __m256i by_low = both_lanes(w.by_low.data());
  const __m256i by_high = both_lanes(w.by_high.data());
  const __m256i roll = both_lanes(w.roll.data());
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i odd_one = _mm256_set1_epi8(static_cast<char>(w.odd_one));
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i foreign = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 44 <= len; i += 32, o += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble);
    const __m256i low = _mm256_and_si256(in, nibble);
    foreign = _mm256_or_si256(foreign, _mm256_and_si256(_mm256_shuffle_epi8(by_low, low),
                                                         _mm256_shuffle_epi8(by_high, high)));
    const __m256i slot = _mm256_add_epi8(
        high, _mm256_and_si256(_mm256_cmpeq_epi8(in, odd_one), _mm256_set1_epi8(8)));
    const __m256i values = _mm256_add_epi8(in, _mm256_shuffle_epi8(roll, slot));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
  }
  if (!_mm256_testz_si256(foreign, foreign)) return std::nullopt;
  return i;
}

// The wide tables of an alphabet, when the processor can use them.
const WideTables* wide_tables(const Alphabet& a) {
  if (!cpu_has_avx2()) return nullptr;
  return &a == &standard_alphabet() ? &kWideStd : &kWideUrl;
}
#endif

// Whole groups of three of the first `n` bytes at `p`, loading no byte
// from `readable` on; the characters written.
std::size_t encode_groups(const uint8_t* p, std::size_t n, std::size_t readable, char* o,
                          const Alphabet& a) {
  char* const start = o;
  std::size_t i = 0;
#ifdef QUARLO_BASE64_WIDE
  if (const WideTables* w = wide_tables(a)) {
    i = encode_wide(p, n, readable, o, *w);
    o += i / 3 * 4;
  }
#endif
  // Six bytes to eight characters while eight bytes can be loaded.
  for (; i + 6 <= n && i + 8 <= readable; i += 6, o += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w = __builtin_bswap64(w) >> 16;  // the six bytes, first one highest
    uint16_t c[4] = {a.pairs[(w >> 36) & 4095], a.pairs[(w >> 24) & 4095],
                     a.pairs[(w >> 12) & 4095], a.pairs[w & 4095]};
    std::memcpy(o, c, 8);
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, &a.pairs[v >> 12], 2);
    std::memcpy(o + 2, &a.pairs[v & 4095], 2);
  }
  return static_cast<std::size_t>(o - start);
}

// Encoded a few KiB at a time on the stack and appended to text reserved
// once: a MiB-sized text is written once, not zero-filled first.
std::string encode(const void* data, std::size_t len, const Alphabet& a, bool pad) {
  const auto* p = static_cast<const uint8_t*>(data);
  const char* alphabet = a.chars;
  const std::size_t rest = len % 3;
  const std::size_t size = len / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out;
  out.reserve(size);
  constexpr std::size_t kStep = 3072;  // whole wide and narrow steps
  char piece[kStep / 3 * 4];
  const std::size_t whole = len - rest;
  for (std::size_t at = 0; at < whole; at += kStep) {
    const std::size_t n = std::min(kStep, whole - at);
    out.append(piece, encode_groups(p + at, n, len - at, piece, a));
  }
  const std::size_t i = whole;
  if (rest == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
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
#ifdef QUARLO_BASE64_WIDE
  if (const WideTables* w = wide_tables(a)) {
    auto taken = decode_wide(t, text.size(), o, *w);
    if (!taken) return std::nullopt;
    i = *taken;
    o += i / 4 * 3;
  }
#endif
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
