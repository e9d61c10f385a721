#include "platform/fs_type.h"

#include <stdlib.h>

#include <vector>

#include "lib/files.h"
#include "lib/lines.h"

namespace quarlo {
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto d = s.substr(i + 1, 3);
      if (d.size() == 3 && d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' &&
          d[2] >= '0' && d[2] <= '7') {
        out.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool contains_path(std::string_view mount, std::string_view path) {
  if (mount == "/") return !path.empty() && path.front() == '/';
  if (path.size() < mount.size() || path.substr(0, mount.size()) != mount) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

std::optional<std::string> fs_type_from_mountinfo(std::string_view text,
                                                  std::string_view path) {
  std::optional<std::string> best_type;
  std::size_t best_len = 0;
  bool found = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto fields = split_blanks(text.substr(pos, nl - pos));
    pos = nl + 1;
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    if (fields.size() < 7) continue;
    std::size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (sep + 1 >= fields.size()) continue;
    std::string mount = unescape(fields[4]);
    if (!contains_path(mount, path)) continue;
    // Later lines mount over earlier ones at the same point.
    if (!found || mount.size() >= best_len) {
      found = true;
      best_len = mount.size();
      best_type = unescape(fields[sep + 1]);
    }
  }
  return best_type;
}

std::optional<std::string> fs_type_name(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string canonical(r);
  ::free(r);
  auto text = read_file("/proc/self/mountinfo");
  if (!text || !*text) return std::nullopt;
  return fs_type_from_mountinfo(**text, canonical);
}

}  // namespace quarlo
