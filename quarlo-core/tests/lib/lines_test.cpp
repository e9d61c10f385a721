// Splitting texts: lines, and pieces between separators.
#include "lib/lines.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(SplitNonempty, EmptyPiecesAreLeftOut) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_nonempty("/a//b/", '/'), (V{"a", "b"}));
  EXPECT_EQ(split_nonempty("a:b", ':'), (V{"a", "b"}));
  EXPECT_EQ(split_nonempty("::", ':'), V{});
  EXPECT_EQ(split_nonempty("", ':'), V{});
  EXPECT_EQ(split_nonempty("one", ':'), V{"one"});
}

}  // namespace
}  // namespace quarlo
