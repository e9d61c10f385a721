// Small text helpers shared by readers of files, variables and program output.
#pragma once

#include <string_view>

namespace quarlo {

// Removes Unicode white space (tab, line feed, no-break space, ideographic
// space, ...) from both ends of UTF-8 text. Bytes that are not valid UTF-8
// stop the trimming where they stand.
std::string_view trim(std::string_view s);

}  // namespace quarlo
