#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "lib/fd.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string read_cmdline(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Arguments end in NUL bytes: separators become spaces, the last goes.
  while (!out.empty() && out.back() == '\0') out.pop_back();
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

}  // namespace

Result<std::vector<std::string>> list_process_command_lines() {
  auto pids = list_process_ids();
  if (!pids) return fail(pids.error());
  std::vector<std::string> lines;
  for (pid_t pid : *pids) {
    std::string line = read_cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    if (!line.empty()) lines.push_back(utf8_lossy(line));
  }
  return lines;
}

Result<std::vector<pid_t>> list_process_ids() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return fail("/proc: " + errno_text(errno));
  std::vector<pid_t> pids;
  while (const dirent* e = ::readdir(dir.get())) {
    if (!all_digits(e->d_name)) continue;
    pid_t pid{};
    auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    if (ec == std::errc() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace quarlo
