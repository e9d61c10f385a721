#include "app/folder_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo::cli {
namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string normalise(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : kept) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

Result<std::string> resolve_folder_arg(std::string_view text, std::string_view current) {
  const std::string_view t = trim_space(text);
  if (t.empty()) return fail("Type a folder.");
  if (t.find_first_of(",\n\r") != std::string_view::npos)
    return fail("A folder name can't contain a comma or a line break.");
  if (t == "~" || t.starts_with("~/")) {
    std::string out(t);
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return out;
  }
  if (t.starts_with('/')) return normalise(t);
  return normalise(std::string(current) + "/" + std::string(t));
}

std::string expand_and_canonicalize(std::string_view text, std::string_view home) {
  std::string path(text);
  if (path.starts_with('~')) {
    std::string h(home);
    while (h.ends_with('/')) h.pop_back();
    path = h + path.substr(1);
  }
  return canonical_path(path).value_or(path);
}

bool folder_exists(std::string_view text, std::string_view home) {
  struct stat st {};
  const std::string path = expand_and_canonicalize(text, home);
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_folder(std::string_view a, std::string_view b, std::string_view home) {
  return expand_and_canonicalize(without_trailing_slashes(trim_space(a)), home) ==
         expand_and_canonicalize(without_trailing_slashes(trim_space(b)), home);
}

std::optional<std::string> current_folder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace quarlo::cli
