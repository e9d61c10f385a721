#include "lib/channel_crypto.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <memory>

#include "lib/libcrypto.h"

namespace quarlo {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { ossl::EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { ossl::EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { ossl::EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL takes lengths as int.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

bool x25519_public(const std::uint8_t* secret, std::uint8_t* public_out) {
  PkeyPtr key(ossl::EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, kX25519Len));
  std::size_t len = kX25519Len;
  return key && ossl::EVP_PKEY_get_raw_public_key(key.get(), public_out, &len) == 1 && len == kX25519Len;
}

bool x25519_shared(const std::uint8_t* secret, const std::uint8_t* peer_public,
                   std::uint8_t* shared_out) {
  PkeyPtr key(ossl::EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, kX25519Len));
  PkeyPtr peer(ossl::EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, kX25519Len));
  if (!key || !peer) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(ossl::EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t len = kX25519Len;
  // OpenSSL refuses an all-zero result itself; tested again below so the
  // rule holds whatever the library does.
  if (!ctx || ossl::EVP_PKEY_derive_init(ctx.get()) != 1 ||
      ossl::EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      ossl::EVP_PKEY_derive(ctx.get(), shared_out, &len) != 1 || len != kX25519Len) {
    ossl::OPENSSL_cleanse(shared_out, kX25519Len);
    return false;
  }
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < kX25519Len; ++i) any |= shared_out[i];
  return any != 0;
}

void hmac_sha256(std::string_view key, std::string_view data, std::uint8_t* out) {
  std::size_t len = 0;
  if (!ossl::EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), uc(data),
                 data.size(), out, kSha256Len, &len) ||
      len != kSha256Len) {
    // A missing SHA-256 is a broken installation, not an input.
    std::abort();
  }
}

bool hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                 std::uint8_t* out, std::size_t length) {
  if (length > 255 * kSha256Len) return false;
  std::uint8_t prk[kSha256Len];
  hmac_sha256(salt, ikm, prk);
  std::uint8_t block[kSha256Len];
  std::string input;
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    input.assign(done == 0 ? std::string_view() : std::string_view(reinterpret_cast<char*>(block), kSha256Len));
    input.append(info);
    input.push_back(static_cast<char>(i));
    hmac_sha256(std::string_view(reinterpret_cast<char*>(prk), kSha256Len), input, block);
    const std::size_t n = std::min(kSha256Len, length - done);
    std::copy(block, block + n, out + done);
    done += n;
  }
  ossl::OPENSSL_cleanse(prk, sizeof prk);
  ossl::OPENSSL_cleanse(block, sizeof block);
  ossl::OPENSSL_cleanse(input.data(), input.size());
  return true;
}

bool chacha20poly1305_seal(const std::uint8_t* key, const std::uint8_t* nonce, std::string_view ad,
                           std::uint8_t* data, std::size_t len, std::uint8_t* tag_out) {
  if (!fits_int(len) || !fits_int(ad.size())) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(ossl::EVP_CIPHER_CTX_new());
  int n = 0;
  return ctx && ossl::EVP_EncryptInit_ex(ctx.get(), ossl::EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
         ossl::EVP_EncryptUpdate(ctx.get(), nullptr, &n, uc(ad), static_cast<int>(ad.size())) == 1 &&
         ossl::EVP_EncryptUpdate(ctx.get(), data, &n, data, static_cast<int>(len)) == 1 &&
         ossl::EVP_EncryptFinal_ex(ctx.get(), data + n, &n) == 1 &&
         ossl::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kPoly1305TagLen, tag_out) == 1;
}

bool chacha20poly1305_seal_parts(const std::uint8_t* key, const std::uint8_t* nonce,
                                 std::string_view ad, std::span<const std::string_view> parts,
                                 std::uint8_t* out, std::uint8_t* tag_out) {
  if (!fits_int(ad.size())) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(ossl::EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || ossl::EVP_EncryptInit_ex(ctx.get(), ossl::EVP_chacha20_poly1305(), nullptr, key, nonce) != 1 ||
      ossl::EVP_EncryptUpdate(ctx.get(), nullptr, &n, uc(ad), static_cast<int>(ad.size())) != 1)
    return false;
  // A stream cipher: each part's ciphertext is exactly as long as the part.
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!fits_int(part.size()) ||
        ossl::EVP_EncryptUpdate(ctx.get(), out, &n, uc(part), static_cast<int>(part.size())) != 1 ||
        static_cast<std::size_t>(n) != part.size())
      return false;
    out += n;
  }
  return ossl::EVP_EncryptFinal_ex(ctx.get(), out, &n) == 1 && n == 0 &&
         ossl::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kPoly1305TagLen, tag_out) == 1;
}

bool chacha20poly1305_open(const std::uint8_t* key, const std::uint8_t* nonce, std::string_view ad,
                           const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
                           std::uint8_t* out) {
  if (!fits_int(len) || !fits_int(ad.size())) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(ossl::EVP_CIPHER_CTX_new());
  int n = 0;
  return ctx && ossl::EVP_DecryptInit_ex(ctx.get(), ossl::EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
         ossl::EVP_DecryptUpdate(ctx.get(), nullptr, &n, uc(ad), static_cast<int>(ad.size())) == 1 &&
         ossl::EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) == 1 &&
         ossl::EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kPoly1305TagLen,
                             const_cast<std::uint8_t*>(tag)) == 1 &&
         ossl::EVP_DecryptFinal_ex(ctx.get(), out + n, &n) == 1;
}

}  // namespace quarlo
