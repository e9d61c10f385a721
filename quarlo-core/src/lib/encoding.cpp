#include "lib/encoding.h"

#include <array>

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

// Written through a pointer into text sized once: a download's MiB is
// encoded at memory speed, not one checked append at a time.
std::string encode(const void* data, std::size_t len, const char* alphabet, bool pad) {
  const auto* p = static_cast<const uint8_t*>(data);
  const std::size_t rest = len % 3;
  const std::size_t size = len / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(size, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3, o += 4) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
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
std::optional<Bytes> decode_body(std::string_view text, const std::array<int8_t, 256>& table) {
  std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  out.reserve(out.size() + 2);
  std::size_t i = 0;
  auto val = [&](std::size_t k) { return table[static_cast<uint8_t>(text[k])]; };
  uint8_t* o = out.data();
  for (; i + 4 <= text.size(); i += 4, o += 3) {
    int a = val(i), b = val(i + 1), c = val(i + 2), d = val(i + 3);
    if ((a | b | c | d) < 0) return std::nullopt;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
  }
  if (rest == 2) {
    int a = val(i), b = val(i + 1);
    if ((a | b) < 0 || (b & 0x0f) != 0) return std::nullopt;
    out.push_back(uint8_t((a << 2) | (b >> 4)));
  } else if (rest == 3) {
    int a = val(i), b = val(i + 1), c = val(i + 2);
    if ((a | b | c) < 0 || (c & 0x03) != 0) return std::nullopt;
    out.push_back(uint8_t((a << 2) | (b >> 4)));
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

std::string base64_encode(const void* data, std::size_t len) { return encode(data, len, kStd, true); }

std::string base64url_encode(const void* data, std::size_t len) {
  return encode(data, len, kUrl, false);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  static const auto table = make_table(kStd);
  if (text.size() % 4) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_body(text.substr(0, text.size() - pad), table);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  static const auto table = make_table(kUrl);
  return decode_body(text, table);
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
