#include "lib/encoding.h"

#include <gtest/gtest.h>

#include "lib/digest.h"
#include "lib/session_id.h"

namespace quarlo {
namespace {

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  Bytes data;
  for (int len = 0; len < 70; ++len) {
    auto std_text = base64_encode(data);
    auto url_text = base64url_encode(data);
    EXPECT_EQ(std_text.size() % 4, 0u);
    EXPECT_EQ(url_text.find('='), std::string::npos);
    EXPECT_EQ(base64_decode(std_text), data) << std_text;
    EXPECT_EQ(base64url_decode(url_text), data) << url_text;
    data.push_back(static_cast<uint8_t>(len * 37 + 250));
  }
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
  EXPECT_EQ(base64url_encode(to_bytes("\xfb\xff")), "-_8");
}

TEST(Base64, RefusesNonCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", " Zm9v", "Zm9v=",
                          "Zm-v", "Zm_v", "Z", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Padding, the other alphabet, stray bits and impossible lengths.
  for (const char* bad : {"Zg==", "Zh", "Zm9", "Z", "Zm+v", "Zm/v", "Zm9v="}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
  EXPECT_EQ(base64_decode("Zg=="), to_bytes("f"));
  EXPECT_EQ(base64url_decode("Zm8"), to_bytes("fo"));
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(hex_lower(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Digest, Sha256AndRandomIds) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = random_id(), b = random_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
}

TEST(SessionId, AcceptsOnlyTheSmallAlphabet) {
  EXPECT_TRUE(is_valid_session_id("a"));
  EXPECT_TRUE(is_valid_session_id("Ab-9_z"));
  EXPECT_TRUE(is_valid_session_id(std::string(64, 'x')));
  for (std::string bad : {std::string(""), std::string(65, 'x'), std::string("a/b"),
                          std::string("a b"), std::string("a.b"), std::string(".."),
                          std::string("\xc3\xa9"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_session_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarlo
