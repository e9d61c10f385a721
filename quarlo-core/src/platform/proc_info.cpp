#include "platform/proc_info.h"

#include <limits.h>
#include <unistd.h>

#include <string>

namespace quarlo {
namespace {

std::optional<std::string> read_proc_link(pid_t pid, const char* name) {
  if (pid <= 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/" + name;
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::string> pid_executable_path(pid_t pid) { return read_proc_link(pid, "exe"); }

std::optional<std::string> pid_current_dir(pid_t pid) { return read_proc_link(pid, "cwd"); }

}  // namespace quarlo
