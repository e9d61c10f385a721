#include "lib/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace quarlo {

Sha256 sha256_digest(const void* data, std::size_t len) {
  Sha256 out{};
  unsigned int n = 0;
  if (EVP_Digest(data, len, out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size()) {
    std::fputs("quarlo: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return out;
}

void random_fill(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
    if (RAND_bytes(p, chunk) != 1) {
      std::fputs("quarlo: the secure random source failed\n", stderr);
      std::abort();
    }
    p += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
}

Bytes random_bytes(std::size_t len) {
  Bytes b(len);
  if (len) random_fill(b.data(), len);
  return b;
}

std::string random_hex(std::size_t nbytes) { return hex_lower(random_bytes(nbytes)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarlo
