#include "lib/lower_case.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(LowerCase, EachCharacterMapsToItsSimpleLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Relay: RETRYING 3x", "relay: retrying 3x"},
      {"DÉJÀ Vu", "déjà vu"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // simple mapping: no final sigma
      {"İ", "i"},                // one character for one, where full mapping adds a dot
      {"Straße", "straße"},      // ß stays, as simple mapping leaves it
      {"a\xFF" "B\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"Tab\tAnd\nLF", "tab\tand\nlf"},
  };
  std::string reused = "left over from before";
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(lower_case(in), want) << in;
    lower_case_into(in, reused);
    EXPECT_EQ(reused, want) << in;
  }
}

}  // namespace
}  // namespace quarlo
