#include "support/device_key.h"

#include <gtest/gtest.h>

namespace quarlo::test {

DeviceKey::DeviceKey(std::uint8_t seed_byte) {
  EXPECT_GE(::sodium_init(), 0);
  Bytes seed(crypto_sign_SEEDBYTES, seed_byte);
  ::crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
}

Bytes DeviceKey::sign_raw(std::string_view message) const {
  Bytes sig(crypto_sign_BYTES);
  ::crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
  return sig;
}

}  // namespace quarlo::test
