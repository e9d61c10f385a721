#include "support/json_text.h"

#include <gtest/gtest.h>

namespace quarlo::test {

json::Json parse_json(std::string_view text) {
  auto j = json::parse_strict(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : json::Json();
}

}  // namespace quarlo::test
