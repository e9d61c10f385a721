// Minisign public keys and signatures, and their verification (Ed25519 on
// OpenSSL). A key is "Ed", an 8-byte key id and a 32-byte public key; a
// signature is "Ed" (over the file itself) or "ED" (over its BLAKE2b-512
// digest), the key id and 64 signature bytes, followed by a trusted comment
// and a global signature over the signature bytes and the comment's text,
// so the comment cannot be changed without the key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment:" line, then the key
// in standard Base64. Nothing when it is not one.
std::optional<MinisignKey> parse_minisign_key(std::string_view text);

// The text of a signature file: the untrusted comment, the signature line,
// "trusted comment: …" and the global signature line.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

enum class MinisignCheck { kGood, kOtherKey, kMismatch };

// kOtherKey when the signature names another key id; kMismatch when either
// the signature over the data or the global signature does not verify.
MinisignCheck minisign_verify(const MinisignKey& key, const MinisignSignature& sig,
                              std::string_view data);

}  // namespace quarlo
