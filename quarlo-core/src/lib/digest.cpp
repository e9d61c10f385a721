#include "lib/digest.h"

#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/fd.h"
#include "lib/libcrypto.h"

namespace quarlo {

// Hashes and random bytes come from libsodium and the kernel, not from
// OpenSSL: every session host derives its run folder's name with a hash, and
// OpenSSL is kept out of the hosts (see lib/libcrypto.h). Only large inputs
// (file contents, which the daemon hashes) go to OpenSSL, whose SHA-256 uses
// the processor's SHA instructions: several times faster.
constexpr std::size_t kLargeDigestBytes = 64 * 1024;

Sha256 sha256_digest(const void* data, std::size_t len) {
  static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Sha256>);
  Sha256 out{};
  if (len >= kLargeDigestBytes) {
    unsigned int size = 0;
    if (ossl::EVP_Digest(data, len, out.data(), &size, ossl::EVP_sha256(), nullptr) == 1 &&
        size == out.size())
      return out;
    std::fputs("quarlo: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  static const bool ready = ::sodium_init() >= 0;
  if (!ready || crypto_hash_sha256(out.data(), static_cast<const unsigned char*>(data), len) != 0) {
    std::fputs("quarlo: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return out;
}

Result<Sha256> sha256_file(int fd) {
  static const bool ready = ::sodium_init() >= 0;
  if (!ready) return fail("SHA-256 is unavailable");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buf[kFileDigestChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  Sha256 out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

// The kernel's generator, which OpenSSL's own seeds from; it blocks only
// before the system has gathered its first entropy at boot.
void random_fill(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("quarlo: the secure random source failed\n", stderr);
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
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
  static const bool ready = ::sodium_init() >= 0;
  (void)ready;
  return ::sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarlo
