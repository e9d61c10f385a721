#include "support/policy_signer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "lib/encoding.h"

namespace quarlo::test {

PolicySigner::PolicySigner(unsigned char seed_byte) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::memset(seed, seed_byte, sizeof seed);
  // A library that cannot start fails the test here, not with a wrong key.
  if (sodium_init() < 0) ADD_FAILURE() << "libsodium did not start";
  crypto_sign_seed_keypair(public_key_, secret_key_, seed);
}

std::string PolicySigner::key_pair_text(const std::string& kid) const {
  return kid + "=" + base64_encode(public_key_, sizeof public_key_);
}

std::string PolicySigner::document(const std::string& kid, const std::string& payload) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), secret_key_);
  return json::dump(json::Json{{"kid", kid},
                               {"payload", payload},
                               {"signature", base64_encode(sig, sizeof sig)}});
}

}  // namespace quarlo::test
