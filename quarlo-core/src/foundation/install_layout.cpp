#include "foundation/install_layout.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lib/lines.h"
#include "lib/files.h"

namespace quarlo {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A regular file (links followed) with an execute bit.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool ends_with_components(const std::string& path, const std::vector<std::string>& tail) {
  // Doubled or trailing slashes make no empty component.
  auto parts = split_nonempty(path, '/');
  if (parts.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), parts.rbegin());
}

}  // namespace

std::optional<std::string> own_executable_path() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> program_folder() {
  auto own = own_executable_path();
  if (!own) return std::nullopt;
  const std::string& exe = *own;
  std::string path = canonical_path(exe).value_or(exe);
  auto parent = parent_path(path);
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

bool is_managed_install_in(const std::optional<std::string>& folder) {
  if (!folder) return false;
  if (exists(path_join(*folder, kHeadlessMarker))) return false;
  if (file_name(*folder) != "resources") return false;
  if (ends_with_components(*folder, {"Contents", "Resources", "resources"})) return true;
  if (is_executable_file(path_join(parent_path(*folder), kDesktopProgramName))) return true;
  return ends_with_components(parent_path(parent_path(*folder)), {"usr", "lib"});
}

std::optional<std::string> headless_install_dir_in(const std::optional<std::string>& folder) {
  if (folder && exists(path_join(*folder, kHeadlessMarker))) return folder;
  return std::nullopt;
}

bool is_managed_install() { return is_managed_install_in(program_folder()); }

std::optional<std::string> headless_install_dir() {
  static const std::optional<std::string> dir = headless_install_dir_in(program_folder());
  return dir;
}

}  // namespace quarlo
