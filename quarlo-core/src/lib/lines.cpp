#include "lib/lines.h"

namespace quarlo {

std::vector<std::string> collect_lines(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

}  // namespace quarlo
