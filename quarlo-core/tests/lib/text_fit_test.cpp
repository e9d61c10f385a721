// Fitting text into terminal columns.
#include "lib/text_fit.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(FitWidth, CutsAtTheEndWithAnEllipsis) {
  const struct {
    std::string text;
    std::size_t columns;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abc…"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 0, ""},
      {"abcdef", 1, "…"},
      {"", 0, ""},
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven long", 10, "eleven lo…"},
      {"日本語日本語", 10, "日本語日…"},  // wide characters take two columns each
      {"日本語", 4, "日…"},             // a wide character that would overflow is left out
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…"},  // a mark stays on its base
      {"ab\xff\xfe" "cdef", 4, "ab\xef\xbf\xbd…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_width(c.text, c.columns), c.want) << c.text << " at " << c.columns;
}

TEST(FitWidth, CutsInTheMiddleKeepingBothEnds) {
  const struct {
    std::string text;
    std::size_t columns;
    std::string want;
  } cases[] = {
      {"abcdefgh", 5, "ab…gh"},
      {"abcdefgh", 6, "abc…gh"},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefgh", 1, "…"},
      {"abcdefgh", 2, "a…"},
      {"abcdefgh", 0, ""},
      {"日本語日本語", 7, "日…語"},
      {"abc\u0301def", 3, "a…f"},
      {"abcde\u0301f", 4, "ab…f"},  // the mark of a base left out goes with it
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_width_middle(c.text, c.columns), c.want) << c.text << " at " << c.columns;
}

TEST(FitWidth, LastColumnsKeepWholeCharacters) {
  EXPECT_EQ(last_columns("hello world", 5), "world");
  EXPECT_EQ(last_columns("hello", 9), "hello");
  EXPECT_EQ(last_columns("hello", 0), "");
  EXPECT_EQ(last_columns("日本語", 5), "本語");
  EXPECT_EQ(last_columns("ae\u0301", 1), "e\u0301");
  EXPECT_EQ(last_columns("ab\xff", 2), "b\xef\xbf\xbd");
}

}  // namespace
}  // namespace quarlo
