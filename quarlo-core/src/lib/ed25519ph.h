// Ed25519ph: the pre-hashed Ed25519 of RFC 8032 (section 5.1) with a
// context label. OpenSSL 3.0 signs only plain Ed25519 and libsodium's own
// prehashed form has no context, so this one is put together from
// libsodium's scalar and point operations.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarlo {

// RFC 8032 allows contexts of up to 255 bytes.
inline constexpr std::size_t kEd25519MaxContext = 255;

// The signature (R || S) of SHA-512(message) with `context`, by the key of
// the 32-byte `seed`. The context must be at most kEd25519MaxContext bytes
// (checked: a longer one aborts, as it is always a fixed label of ours).
std::array<std::uint8_t, 64> ed25519ph_sign(std::span<const std::uint8_t, 32> seed,
                                            std::string_view context, std::string_view message);

}  // namespace quarlo
