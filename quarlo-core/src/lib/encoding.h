// Hex and Base64. Decoders are strict: a text has exactly one accepted
// spelling, so signatures and keys cannot be smuggled in a second form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

using Bytes = std::vector<std::uint8_t>;

std::string hex_lower(const void* data, std::size_t len);
inline std::string hex_lower(std::string_view s) { return hex_lower(s.data(), s.size()); }
inline std::string hex_lower(const Bytes& b) { return hex_lower(b.data(), b.size()); }
// Accepts upper and lower case digits; odd lengths and other characters fail.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 section 4, with "=" padding.
std::string base64_encode(const void* data, std::size_t len);
inline std::string base64_encode(std::string_view s) { return base64_encode(s.data(), s.size()); }
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }
// Padding required, no white space, unused bits of the last character zero.
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 section 5, without padding.
std::string base64url_encode(const void* data, std::size_t len);
inline std::string base64url_encode(const Bytes& b) { return base64url_encode(b.data(), b.size()); }
// No padding, unused bits zero.
std::optional<Bytes> base64url_decode(std::string_view text);

// "%XX" escapes (either case of hex digit) turned into their bytes; a "%"
// that does not start a valid escape stays as it is, and "+" is not a space.
// The result may not be UTF-8; callers that need text check it.
std::string percent_decode(std::string_view text);
// One path segment: RFC 3986 unreserved characters kept, every other byte
// "%XX" in upper case ("a/b" gives "a%2Fb").
std::string percent_encode_segment(std::string_view text);
// application/x-www-form-urlencoded: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte is "%XX" in upper case.
std::string form_encode(std::string_view text);

inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace quarlo
