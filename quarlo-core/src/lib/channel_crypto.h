// The primitives of a key exchange and a record layer, through OpenSSL's
// EVP interfaces: X25519 (RFC 7748), HMAC-SHA256 and HKDF-SHA256 (RFC 5869),
// and ChaCha20-Poly1305 with a detached tag (RFC 8439). Every function that
// can fail says so; none keeps secrets beyond its call (OpenSSL's key objects
// clear their private parts when freed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarlo {

inline constexpr std::size_t kX25519Len = 32;
inline constexpr std::size_t kChaChaKeyLen = 32;
inline constexpr std::size_t kChaChaNonceLen = 12;
inline constexpr std::size_t kPoly1305TagLen = 16;
inline constexpr std::size_t kSha256Len = 32;

// The public key of a 32-byte X25519 secret (clamped as RFC 7748 says).
[[nodiscard]] bool x25519_public(const std::uint8_t* secret, std::uint8_t* public_out);
// X25519 of the secret and a peer's public value (its top bit ignored).
// False when the result would be 32 zero bytes (a low-order peer value) or
// the library refuses.
[[nodiscard]] bool x25519_shared(const std::uint8_t* secret, const std::uint8_t* peer_public,
                                 std::uint8_t* shared_out);

void hmac_sha256(std::string_view key, std::string_view data, std::uint8_t* out);
// HKDF-SHA256 of `length` bytes (at most 255 * 32).
[[nodiscard]] bool hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                               std::uint8_t* out, std::size_t length);

// Encrypts `len` bytes at `data` in place and writes the tag.
[[nodiscard]] bool chacha20poly1305_seal(const std::uint8_t* key, const std::uint8_t* nonce,
                                         std::string_view ad, std::uint8_t* data, std::size_t len,
                                         std::uint8_t* tag_out);
// Encrypts the bytes of `parts`, one after another, into `out` (as many
// bytes as the parts hold; it must not overlap them) and writes the tag: the
// same as joining the parts and sealing them in place, in one pass.
[[nodiscard]] bool chacha20poly1305_seal_parts(const std::uint8_t* key, const std::uint8_t* nonce,
                                               std::string_view ad,
                                               std::span<const std::string_view> parts,
                                               std::uint8_t* out, std::uint8_t* tag_out);
// Decrypts `len` bytes of `in` into `out` (which may be `in`); false when the
// tag does not verify (then `out` must not be used).
[[nodiscard]] bool chacha20poly1305_open(const std::uint8_t* key, const std::uint8_t* nonce,
                                         std::string_view ad, const std::uint8_t* in,
                                         std::size_t len, const std::uint8_t* tag,
                                         std::uint8_t* out);

}  // namespace quarlo
