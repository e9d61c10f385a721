// Letters and digits of any script: the Alphabetic property beyond the
// letter categories, and numeric characters of three categories.
#include "lib/char_class.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarlo {
namespace {

TEST(CharClass, AlphabeticIsTheUnicodePropertyNotOnlyLetters) {
  for (char32_t c : {U'a', U'Z', U'\u00e9', U'\u0416', U'\u4e2d', U'\u2160' /* roman numeral one */,
                     U'\u0345' /* combining iota */, U'\u24b6' /* circled A */,
                     U'\U00020000' /* CJK extension B */, U'\u02b0' /* modifier letter */})
    EXPECT_TRUE(is_alphabetic(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U'1', U' ', U'_', U'\u00a0', U'\u2500', U'\u2800', U'\u00b7', U'\u0660',
                     U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
    EXPECT_FALSE(is_alphabetic(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(CharClass, NumericIsNdNlAndNo) {
  for (char32_t c : {U'0', U'9', U'\u0660' /* Arabic-Indic zero */, U'\u2160' /* Nl */,
                     U'\u00b2' /* superscript two, No */, U'\u2460' /* circled one, No */})
    EXPECT_TRUE(is_numeric(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'#', U'\u2500', char32_t(0x110000)})
    EXPECT_FALSE(is_numeric(c)) << std::hex << static_cast<unsigned>(c);
  EXPECT_TRUE(is_alphanumeric(U'\u00b2'));
  EXPECT_TRUE(is_alphanumeric(U'x'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

TEST(CharClass, HasAlphabeticLooksAtWholeCharacters) {
  EXPECT_TRUE(has_alphabetic("12 \u2733 x"));
  EXPECT_TRUE(has_alphabetic("\u2800\u0345"));
  EXPECT_FALSE(has_alphabetic("\u280b 12:05 \u00b7 \u2500\u2500"));
  EXPECT_FALSE(has_alphabetic("\x1b[0;1 @[\r\n"));
  EXPECT_FALSE(has_alphabetic(""));
  EXPECT_FALSE(has_alphabetic("\xff\xc3"));  // invalid bytes hold no letter
}

TEST(CharClass, ThreadsFillingTheSameBlocksAgree) {
  std::vector<std::thread> threads;
  std::vector<int> counts(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&counts, t] {
      int n = 0;
      for (char32_t c = 0x0400; c < 0x3000; ++c) n += is_alphabetic(c) ? 1 : 0;
      counts[static_cast<std::size_t>(t)] = n;
    });
  for (auto& th : threads) th.join();
  for (int n : counts) EXPECT_EQ(n, counts[0]);
  EXPECT_GT(counts[0], 1000);
}

}  // namespace
}  // namespace quarlo
