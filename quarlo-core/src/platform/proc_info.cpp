#include "platform/proc_info.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "lib/fd.h"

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

// A small file of <root>/<pid> whole; nothing when it cannot be read.
std::optional<std::string> read_proc_file(pid_t pid, const char* name, std::string_view root = "/proc") {
  if (pid <= 0) return std::nullopt;
  const std::string path = std::string(root) + "/" + std::to_string(pid) + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string raw;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw;
}

}  // namespace

std::optional<std::string> pid_executable_path(pid_t pid) { return read_proc_link(pid, "exe"); }

std::optional<std::string> pid_current_dir(pid_t pid) { return read_proc_link(pid, "cwd"); }

std::optional<std::vector<std::string>> pid_arguments(pid_t pid) {
  auto text = read_proc_file(pid, "cmdline");
  if (!text) return std::nullopt;
  const std::string& raw = *text;
  // Every argument ends in a NUL byte; a process that rewrote its
  // arguments may leave the last one unended.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (args.empty()) return std::nullopt;
  return args;
}

std::optional<uid_t> pid_real_uid(pid_t pid) {
  auto status = read_proc_file(pid, "status");
  if (!status) return std::nullopt;
  constexpr std::string_view kLabel = "\nUid:";
  auto at = status->find(kLabel);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + kLabel.size());
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  uid_t uid{};
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return uid;
}

std::optional<std::string> pid_command_name(pid_t pid) {
  auto comm = read_proc_file(pid, "comm");
  if (!comm || comm->empty()) return std::nullopt;
  if (comm->back() == '\n') comm->pop_back();
  return comm;
}

bool pid_in_service_unit(pid_t pid, std::string_view unit, std::string_view proc_root) {
  auto text = read_proc_file(pid, "cgroup", proc_root);
  if (!text || unit.empty()) return false;
  const std::string suffix = "/" + std::string(unit);
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace quarlo
