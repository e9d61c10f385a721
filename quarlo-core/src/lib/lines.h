// Text files read line by line, the way every reader here splits them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// Lines split at each line feed, one carriage return before it dropped; a
// final line feed gives no empty last line.
std::vector<std::string> collect_lines(std::string_view text);

// The words of a line separated by runs of blanks (the columns of the
// kernel's tables under /proc); views into `line`.
std::vector<std::string_view> split_blanks(std::string_view line);

}  // namespace quarlo
