#include "quarlo-desktop/src/lib/stale_tunnels.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "lib/fd.h"
#include "lib/files.h"
#include "lib/utf8.h"
#include "platform/proc_info.h"
#include "platform/process_list.h"
#include "quarlo-desktop/src/lib/desktop_services.h"

namespace quarlo::desktop {
namespace {

constexpr std::string_view kTunnelProgram = "cloudflared";
// What the kernel appends to the executable's link once the file is gone
// (an update replaced it while it ran).
constexpr std::string_view kDeletedMark = " (deleted)";

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void terminate(pid_t pid) { (void)::kill(pid, SIGTERM); }

}  // namespace

std::optional<pid_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<std::string> process_program_name(pid_t pid) {
  if (auto exe = pid_executable_path(pid)) {
    std::string_view path = *exe;
    if (path.size() > kDeletedMark.size() && path.ends_with(kDeletedMark))
      path.remove_suffix(kDeletedMark.size());
    return file_name(path);
  }
  return pid_command_name(pid);
}

bool runs_cloudflared_of(pid_t pid, uid_t uid) {
  auto owner = pid_real_uid(pid);
  if (!owner || *owner != uid) return false;
  return process_program_name(pid) == kTunnelProgram;
}

bool is_quick_tunnel_to_daemon(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const auto first = args.begin() + 1;
  if (std::find(first, args.end(), "tunnel") == args.end()) return false;
  const std::string joined = "--url=" + std::string(kQuickTunnelTarget);
  for (auto it = first; it != args.end(); ++it) {
    if (*it == joined) return true;
    if (*it == "--url" && it + 1 != args.end() && it[1] == kQuickTunnelTarget) return true;
  }
  return false;
}

void stop_stale_quick_tunnels(DesktopServices& services, pid_t self) {
  auto pids = list_process_ids();
  if (!pids) return;
  const uid_t me = ::getuid();
  for (pid_t pid : *pids) {
    if (pid == self || !runs_cloudflared_of(pid, me)) continue;
    auto args = pid_arguments(pid);
    if (!args || !is_quick_tunnel_to_daemon(*args)) continue;
    if (services.pid_in_launchctl_list(pid)) continue;
    terminate(pid);
  }
}

void clean_stale_preview_tunnel(DesktopServices& services, const std::string& data_dir, pid_t self) {
  const std::string pid_path = path_join(data_dir, "cloudflared-preview.pid");
  const std::string port_path = path_join(data_dir, "cloudflared-preview.port");
  if (!exists(pid_path) && !exists(port_path)) return;
  // The log is emptied in place; never through a link to somewhere else.
  UniqueFd log(::open(path_join(data_dir, "cloudflared-preview.log").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  (void)::unlink(port_path.c_str());

  auto text = read_file(pid_path);
  if (!text || !*text) return;
  (void)::unlink(pid_path.c_str());
  auto pid = parse_pid(trim_space(**text));
  if (!pid || *pid == self) return;
  if (!runs_cloudflared_of(*pid, ::getuid()) || services.pid_in_launchctl_list(*pid)) return;
  terminate(*pid);
}

void remove_quick_tunnel_config(const std::string& data_dir) {
  (void)::unlink(path_join(data_dir, "cloudflared-quick.yml").c_str());
}

}  // namespace quarlo::desktop
