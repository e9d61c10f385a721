// OpenSSL called by its own names while the library is loaded on first use:
// the first call of a function goes through the loader and must reach the
// function with every argument intact, as later calls do.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <string>

#include "lib/encoding.h"

namespace quarlo {
namespace {

TEST(OpenSslLoader, AVariadicFirstCallKeepsItsArgumentsIncludingFloatingPoint) {
  // A variadic call passes the count of vector registers in %al and the
  // double in %xmm0: both must survive the loading.
  for (int round = 0; round < 2; ++round) {
    char out[64] = {};
    const int n = BIO_snprintf(out, sizeof out, "%s|%d|%.2f|%c|%ld", "key", -17, 2.5, 'x', 1L << 40);
    EXPECT_EQ(std::string(out), "key|-17|2.50|x|1099511627776") << "round " << round;
    EXPECT_EQ(n, 28);
  }
}

TEST(OpenSslLoader, AFirstCallWithArgumentsOnTheStackGetsThemAll) {
  // Eight arguments: the last two are passed on the stack. RFC 6070's first
  // two PBKDF2-HMAC-SHA1 vectors.
  struct Case {
    int iterations;
    const char* hex;
  };
  for (const Case& c : {Case{1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
                        Case{2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"}}) {
    unsigned char key[20] = {};
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char*>("salt"), 4,
                                c.iterations, EVP_sha1(), sizeof key, key),
              1);
    EXPECT_EQ(hex_lower(key, sizeof key), c.hex) << c.iterations << " iterations";
  }
}

}  // namespace
}  // namespace quarlo
