// OpenSSL's libcrypto, loaded on first use instead of linked. The one
// `quarlo` program is also every session host, and a host never signs,
// encrypts or derives a key: linked, libcrypto would be mapped and relocated
// in every host all the same (about a third of an idle host's private
// memory). Callers name the functions through `ossl::`, with OpenSSL's own
// signatures and types; only the .cpp files that use OpenSSL include this.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

namespace quarlo::ossl {

// The address of a libcrypto function. The library is loaded once; when it
// or the function cannot be found the process ends with a message (it used
// not to start at all without it).
void* libcrypto_symbol(const char* name);

}  // namespace quarlo::ossl

#define QUARLO_LIBCRYPTO_FUNCTION(name)                                                    \
  namespace quarlo::ossl {                                                                 \
  template <class... Args>                                                                 \
  inline auto name(Args&&... args) {                                                       \
    static const auto fn = reinterpret_cast<decltype(&::name)>(libcrypto_symbol(#name));  \
    return fn(std::forward<Args>(args)...);                                                \
  }                                                                                        \
  }

QUARLO_LIBCRYPTO_FUNCTION(CRYPTO_memcmp)
QUARLO_LIBCRYPTO_FUNCTION(OPENSSL_cleanse)
QUARLO_LIBCRYPTO_FUNCTION(EVP_chacha20_poly1305)
QUARLO_LIBCRYPTO_FUNCTION(EVP_CIPHER_CTX_ctrl)
QUARLO_LIBCRYPTO_FUNCTION(EVP_CIPHER_CTX_free)
QUARLO_LIBCRYPTO_FUNCTION(EVP_CIPHER_CTX_new)
QUARLO_LIBCRYPTO_FUNCTION(EVP_DecryptFinal_ex)
QUARLO_LIBCRYPTO_FUNCTION(EVP_DecryptInit_ex)
QUARLO_LIBCRYPTO_FUNCTION(EVP_DecryptUpdate)
QUARLO_LIBCRYPTO_FUNCTION(EVP_Digest)
QUARLO_LIBCRYPTO_FUNCTION(EVP_DigestSign)
QUARLO_LIBCRYPTO_FUNCTION(EVP_DigestSignInit)
QUARLO_LIBCRYPTO_FUNCTION(EVP_DigestVerify)
QUARLO_LIBCRYPTO_FUNCTION(EVP_DigestVerifyInit)
QUARLO_LIBCRYPTO_FUNCTION(EVP_EncryptFinal_ex)
QUARLO_LIBCRYPTO_FUNCTION(EVP_EncryptInit_ex)
QUARLO_LIBCRYPTO_FUNCTION(EVP_EncryptUpdate)
QUARLO_LIBCRYPTO_FUNCTION(EVP_MD_CTX_free)
QUARLO_LIBCRYPTO_FUNCTION(EVP_MD_CTX_new)
QUARLO_LIBCRYPTO_FUNCTION(EVP_sha256)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_CTX_free)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_CTX_new)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_derive)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_derive_init)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_derive_set_peer)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_free)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_get_raw_public_key)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_new_raw_private_key)
QUARLO_LIBCRYPTO_FUNCTION(EVP_PKEY_new_raw_public_key)
QUARLO_LIBCRYPTO_FUNCTION(EVP_Q_mac)

#undef QUARLO_LIBCRYPTO_FUNCTION
