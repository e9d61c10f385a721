// XChaCha20-Poly1305 (libsodium) for data at rest: the secret store, its
// named secrets and the sealed audit lines. Nonces are 24 random bytes drawn
// for every message, which is safe at any volume.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadNonceLen = 24;
inline constexpr std::size_t kAeadTagLen = 16;

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_wipe(void* p, std::size_t n);

// Starts libsodium once per process; aborts when it cannot start.
void ensure_sodium();

// A 32-byte key whose every copy is wiped when it goes away.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(const std::uint8_t* p) { std::copy(p, p + kAeadKeyLen, bytes_.begin()); }
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_wipe(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kAeadKeyLen; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  static SecretKey random();

 private:
  std::array<std::uint8_t, kAeadKeyLen> bytes_;
};

// nonce || ciphertext || tag; nothing only when the library refuses.
std::optional<std::string> aead_seal(const SecretKey& key, std::string_view ad,
                                     std::string_view plaintext);

// Opens nonce || ciphertext || tag; nothing when it is shorter than nonce and
// tag or does not authenticate under this key and associated data.
std::optional<std::string> aead_open(const SecretKey& key, std::string_view ad,
                                     std::string_view sealed);

// Opens straight into a key, so a wrapped key's plaintext never sits in an
// unwiped buffer. Nothing unless it authenticates and holds exactly 32 bytes.
std::optional<SecretKey> aead_open_key(const SecretKey& key, std::string_view ad,
                                       std::string_view sealed);

}  // namespace quarlo
