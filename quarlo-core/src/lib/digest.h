// Hashes, random values and constant-time comparison.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/encoding.h"
#include "lib/result.h"

namespace quarlo {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256_digest(const void* data, std::size_t len);
inline Sha256 sha256_digest(std::string_view s) { return sha256_digest(s.data(), s.size()); }
inline std::string sha256_hex(std::string_view s) {
  auto d = sha256_digest(s);
  return hex_lower(d.data(), d.size());
}

// The digest of everything readable from `fd`, from its current offset to
// its end, read in 8192-byte pieces (a read interrupted by a signal is
// repeated); the system's error text when a read fails.
inline constexpr std::size_t kFileDigestChunk = 8192;
Result<Sha256> sha256_file(int fd);

// Fills from the operating system's secure source; aborts if none works,
// since every caller needs unpredictable bytes to stay safe.
void random_fill(void* out, std::size_t len);
Bytes random_bytes(std::size_t len);
// `nbytes` random bytes as lowercase hex (2 * nbytes characters).
std::string random_hex(std::size_t nbytes);
// The 32-character lowercase hex id made from 16 random bytes.
inline std::string random_id() { return random_hex(16); }

// Secrets, tokens and markers are compared without an early exit.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quarlo
