#include "lib/text.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  word \n", "word"},
      {"inner  space", "inner  space"},
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},                       // U+00A0
      {"\xe3\x80\x80wide\xe2\x80\x83", "wide"},               // U+3000, U+2003
      {"\xe2\x80\xa8line\xc2\x85", "line"},                   // U+2028, U+0085
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},                        // é is not white space
      {"\xe2\x80\x8bzero", "\xe2\x80\x8bzero"},               // U+200B is not either
      {" \xff bad \xfe ", "\xff bad \xfe"},                   // invalid bytes stop trimming
      {"x\xe3\x80", "x\xe3\x80"},                             // a cut sequence stays
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarlo
