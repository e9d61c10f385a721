#include "platform/boot_time.h"

#include <charconv>

#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo {

std::optional<std::int64_t> boot_time_from_proc_stat(std::string_view stat_text) {
  constexpr std::string_view kKey = "btime";
  std::size_t pos = 0;
  while (pos < stat_text.size()) {
    auto nl = stat_text.find('\n', pos);
    std::string_view line = stat_text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? stat_text.size() : nl + 1;
    if (line.substr(0, kKey.size()) != kKey || line.size() == kKey.size() ||
        (line[kKey.size()] != ' ' && line[kKey.size()] != '\t'))
      continue;
    auto value = trim_space(line.substr(kKey.size()));
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.front() == '-') return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::int64_t> boot_time_seconds() {
  auto text = read_file("/proc/stat");
  if (!text || !*text) return std::nullopt;
  return boot_time_from_proc_stat(**text);
}

}  // namespace quarlo
