// JSON written in a test as text, read strictly; a test failure (and null)
// when the text is not JSON.
#pragma once

#include <string_view>

#include "lib/json_record.h"

namespace quarlo::test {

json::Json parse_json(std::string_view text);

}  // namespace quarlo::test
