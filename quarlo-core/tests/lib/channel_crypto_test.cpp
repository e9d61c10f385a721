// The key exchange and record primitives against their RFCs' known answers.
#include "lib/channel_crypto.h"

#include <gtest/gtest.h>

#include "lib/encoding.h"

namespace quarlo {
namespace {

Bytes hex(std::string_view h) { return *hex_decode(h); }
std::string text(const Bytes& b) { return to_string(b); }

TEST(ChannelCrypto, X25519KnownAnswersOfRfc7748) {
  // Section 6.1.
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes alice_pub(32), bob_pub(32), k1(32), k2(32);
  ASSERT_TRUE(x25519_public(alice.data(), alice_pub.data()));
  ASSERT_TRUE(x25519_public(bob.data(), bob_pub.data()));
  EXPECT_EQ(hex_lower(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_lower(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(x25519_shared(alice.data(), bob_pub.data(), k1.data()));
  ASSERT_TRUE(x25519_shared(bob.data(), alice_pub.data(), k2.data()));
  EXPECT_EQ(hex_lower(k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(k1, k2);

  // Section 5.2, first vector: the top bit of u is ignored.
  const Bytes scalar = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  Bytes u = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  Bytes out(32);
  ASSERT_TRUE(x25519_shared(scalar.data(), u.data(), out.data()));
  EXPECT_EQ(hex_lower(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  u[31] |= 0x80;
  ASSERT_TRUE(x25519_shared(scalar.data(), u.data(), out.data()));
  EXPECT_EQ(hex_lower(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Low-order points give an all-zero secret, which is refused.
  Bytes zero(32, 0), one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(x25519_shared(alice.data(), zero.data(), out.data()));
  EXPECT_FALSE(x25519_shared(alice.data(), one.data(), out.data()));
}

TEST(ChannelCrypto, HkdfKnownAnswerOfRfc5869) {
  // Test case 1.
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  Bytes prk(32);
  hmac_sha256(text(salt), text(ikm), prk.data());
  EXPECT_EQ(hex_lower(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  Bytes okm(42);
  ASSERT_TRUE(hkdf_sha256(text(salt), text(ikm), text(info), okm.data(), okm.size()));
  EXPECT_EQ(hex_lower(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256("s", "k", "i", too_long.data(), too_long.size()));
}

TEST(ChannelCrypto, ChaCha20Poly1305KnownAnswerOfRfc8439) {
  // Section 2.8.2.
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes data(plain.begin(), plain.end());
  Bytes tag(16);
  ASSERT_TRUE(chacha20poly1305_seal(key.data(), nonce.data(), text(ad), data.data(), data.size(),
                                    tag.data()));
  EXPECT_EQ(hex_lower(data),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
            "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
            "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(hex_lower(tag), "1ae10b594f09e26a7e902ecbd0600691");

  Bytes opened(data.size());
  ASSERT_TRUE(chacha20poly1305_open(key.data(), nonce.data(), text(ad), data.data(), data.size(),
                                    tag.data(), opened.data()));
  EXPECT_EQ(text(opened), plain);
  // Any change to the text, the tag or the associated data fails.
  for (Bytes* changed : {&data, &tag}) {
    (*changed)[3] ^= 1;
    EXPECT_FALSE(chacha20poly1305_open(key.data(), nonce.data(), text(ad), data.data(),
                                       data.size(), tag.data(), opened.data()));
    (*changed)[3] ^= 1;
  }
  EXPECT_FALSE(chacha20poly1305_open(key.data(), nonce.data(), "other", data.data(), data.size(),
                                     tag.data(), opened.data()));
}

}  // namespace
}  // namespace quarlo
