// Query strings as routes read them: decoding, members given twice, and
// unsigned numbers with their refusal texts.
#include "server/query.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(QueryMembers, DecodesTheNamedMembersAndIgnoresTheRest) {
  auto q = QueryMembers::read(std::string("which=a+b%2Bc&x=1&x=2&&tail&%77hich2=z"),
                              {"which", "tail", "which2"});
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->text("which"), "a b+c");
  EXPECT_EQ(q->text("tail"), "");
  EXPECT_EQ(q->text("which2"), "z");  // names are decoded too
  EXPECT_EQ(q->text("x"), std::nullopt);
  // Bytes that are not UTF-8 are replaced, a stray "%" stays.
  q = QueryMembers::read(std::string("which=%FF%zz"), {"which"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text("which"), "\xef\xbf\xbd%zz");
  q = QueryMembers::read(std::nullopt, {"which"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text("which"), std::nullopt);
}

TEST(QueryMembers, ANamedMemberGivenTwiceIsRefused) {
  auto q = QueryMembers::read(std::string("tail=1&which=x&tail=1"), {"tail", "which"});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "duplicate field `tail`");
  auto r = query_refusal(q.error());
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `tail`");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
}

TEST(QueryMembers, UnsignedNumbers) {
  struct Case {
    std::string query;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"tail=7", 7, ""},
      {"tail=%2B7", 7, ""},
      {"tail=007", 7, ""},
      {"tail=18446744073709551615", 18446744073709551615ull, ""},
      {"tail=18446744073709551616", std::nullopt, "tail: number too large to fit in target type"},
      {"tail=", std::nullopt, "tail: cannot parse integer from empty string"},
      {"tail=-1", std::nullopt, "tail: invalid digit found in string"},
      {"tail=+7", std::nullopt, "tail: invalid digit found in string"},  // "+" is a space
      {"tail=7x", std::nullopt, "tail: invalid digit found in string"},
      {"tail=%2B", std::nullopt, "tail: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto q = QueryMembers::read(c.query, {"tail"});
    ASSERT_TRUE(q);
    auto n = q->unsigned_number("tail");
    if (c.error.empty()) {
      ASSERT_TRUE(n) << c.query << ": " << n.error();
      EXPECT_EQ(*n, c.value) << c.query;
    } else {
      ASSERT_FALSE(n) << c.query;
      EXPECT_EQ(n.error(), c.error) << c.query;
    }
  }
}

}  // namespace
}  // namespace quarlo
