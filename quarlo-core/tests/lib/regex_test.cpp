// Regular expressions: Unicode classes and case folding, groups, global
// matching, and invalid UTF-8 subjects.
#include "lib/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quarlo {
namespace {

TEST(Regex, ClassesAndCaseFollowUnicode) {
  const Regex space(R"(^a\sb$)");
  EXPECT_TRUE(space.search("a b"));
  EXPECT_TRUE(space.search("a\u00a0b"));  // no-break space
  EXPECT_TRUE(space.search("a\u3000b"));
  EXPECT_FALSE(space.search("a\u200bb"));  // zero width space is no white space

  const Regex word(R"(^\w+$)");
  EXPECT_TRUE(word.search("caf\u00e9"));
  EXPECT_TRUE(word.search("\u0436\u0443\u043a"));

  const Regex folded("(?i)do you want");
  EXPECT_TRUE(folded.search("DO YOU WANT"));
  EXPECT_TRUE(folded.search("so, Do You Want it"));
  EXPECT_FALSE(folded.search("do you wander"));

  // `.` takes one whole character, never a line feed.
  EXPECT_TRUE(Regex("^.$").search("\u2192"));
  EXPECT_FALSE(Regex("^a.b$").search("a\nb"));
  EXPECT_TRUE(Regex(R"(^a[\s\S]b$)").search("a\nb"));
}

TEST(Regex, GroupsThatTookNoPartAreAbsent) {
  const Regex re(R"(^(\d)(x)?(.*)$)");
  auto m = re.find("7rest");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0], "7rest");
  EXPECT_EQ((*m)[1], "7");
  EXPECT_FALSE((*m)[2]);
  EXPECT_EQ((*m)[3], "rest");
  EXPECT_FALSE(re.find("rest"));
}

TEST(Regex, FindAllGivesNonOverlappingMatchesAndStepsOverEmptyOnes) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(Regex("aa").find_all("aaaaa"), (Spans{{0, 2}, {2, 2}}));
  // An empty match is not repeated and never splits a character.
  EXPECT_EQ(Regex("x*").find_all("\u00e9x"), (Spans{{0, 0}, {2, 1}, {3, 0}}));
  EXPECT_EQ(Regex("z").find_all("abc"), Spans{});
}

TEST(Regex, InvalidUtf8NeverMatchesAndBadPatternsThrow) {
  const Regex any(R"([\s\S])");
  EXPECT_FALSE(any.search("\xff"));
  EXPECT_FALSE(any.find("a\xc3"));
  EXPECT_TRUE(any.find_all("\xed\xa0\x80").empty());
  // Invalid bytes after valid matches: the whole subject is refused, not
  // only the matches past the bad bytes.
  EXPECT_TRUE(Regex("a").find_all("a a a \xff a").empty());
  EXPECT_THROW(Regex("(unclosed"), std::logic_error);
}

}  // namespace
}  // namespace quarlo
