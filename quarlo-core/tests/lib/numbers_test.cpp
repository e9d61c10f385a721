// Unsigned numbers from text: an optional "+", digits only, within the type.
#include "lib/numbers.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(ParseUnsigned, DigitsAfterAnOptionalPlusWithinTheType) {
  EXPECT_EQ(parse_unsigned<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_unsigned<std::uint8_t>("+0"), 0);
  EXPECT_EQ(parse_unsigned<std::uint8_t>("010"), 10);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "++1", "-1", " 1", "1 ", "1a", "0x10", "256"})
    EXPECT_FALSE(parse_unsigned<std::uint8_t>(bad)) << bad;
  EXPECT_FALSE(parse_unsigned<std::uint16_t>("65536"));
  EXPECT_FALSE(parse_unsigned<std::uint64_t>("18446744073709551616"));
}

}  // namespace
}  // namespace quarlo
