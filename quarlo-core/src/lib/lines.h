// Text files read line by line, the way every reader here splits them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// Calls `f` with each line of `text`, split at each line feed, one carriage
// return before it dropped; a final line feed gives no empty last line. The
// views point into `text`.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The pieces of `text` between `separator`s, empty ones left out (so "/a//b/"
// split at "/" gives "a" and "b"). The views point into `text`.
std::vector<std::string_view> split_nonempty(std::string_view text, char separator);

// The same lines, copied.
std::vector<std::string> collect_lines(std::string_view text);

// The words of a line separated by runs of blanks (the columns of the
// kernel's tables under /proc); views into `line`.
std::vector<std::string_view> split_blanks(std::string_view line);

// The pieces one after the other, `separator` between two of them.
std::string join_texts(const std::vector<std::string>& pieces, std::string_view separator);

}  // namespace quarlo
