#include "lib/aead.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/digest.h"

namespace quarlo {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("quarlo: libsodium could not start\n", stderr);
      std::abort();
    }
  });
}

void secure_wipe(void* p, std::size_t n) {
  if (n) sodium_memzero(p, n);
}

SecretKey SecretKey::random() {
  SecretKey k;
  random_fill(k.data(), k.size());
  return k;
}

std::optional<std::string> aead_seal(const SecretKey& key, std::string_view ad,
                                     std::string_view plaintext) {
  static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kAeadNonceLen);
  static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kAeadTagLen);
  static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kAeadKeyLen);
  ensure_sodium();
  std::string out(kAeadNonceLen + plaintext.size() + kAeadTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  random_fill(o, kAeadNonceLen);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(o + kAeadNonceLen, &clen, bytes(plaintext),
                                                 plaintext.size(), bytes(ad), ad.size(), nullptr,
                                                 o, key.data()) != 0 ||
      clen != plaintext.size() + kAeadTagLen) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> aead_open(const SecretKey& key, std::string_view ad,
                                     std::string_view sealed) {
  if (sealed.size() < kAeadNonceLen + kAeadTagLen) return std::nullopt;
  ensure_sodium();
  std::string out(sealed.size() - kAeadNonceLen - kAeadTagLen, '\0');
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &mlen, nullptr,
          bytes(sealed) + kAeadNonceLen, sealed.size() - kAeadNonceLen, bytes(ad), ad.size(),
          bytes(sealed), key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(mlen);
  return out;
}

std::optional<SecretKey> aead_open_key(const SecretKey& key, std::string_view ad,
                                       std::string_view sealed) {
  if (sealed.size() != kAeadNonceLen + kAeadKeyLen + kAeadTagLen) return std::nullopt;
  ensure_sodium();
  SecretKey out;
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr,
                                                 bytes(sealed) + kAeadNonceLen,
                                                 sealed.size() - kAeadNonceLen, bytes(ad),
                                                 ad.size(), bytes(sealed), key.data()) != 0 ||
      mlen != kAeadKeyLen) {
    return std::nullopt;
  }
  return out;
}

}  // namespace quarlo
