// Stale tunnel clean-up at start: older desktops ran `cloudflared` quick
// tunnels to the daemon's default port and left a preview tunnel's files
// in the data folder. The setup stops such a process and removes the files.
//
// A process is stopped only when it is ours (its real user id is this
// program's), it runs `cloudflared` (the file name of its executable, or
// the kernel's name for it when the executable cannot be read), the service
// manager does not run it, and it is not this program. Processes are found
// through /proc; nothing is read from a text listing, so a process that
// merely mentions those words in its arguments is left alone. SIGTERM goes
// straight to the process id.
//
// Runs once, on the main thread, during the setup; every failure is
// swallowed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::desktop {

class DesktopServices;

// The quick tunnel to the daemon's default port, as cloudflared is started
// for it: the port is this constant, not the configured one.
inline constexpr std::string_view kQuickTunnelTarget = "http://localhost:38787";

// A process id written as an unsigned 32-bit decimal number with an
// optional "+". Zero and numbers beyond the largest process id give
// nothing: kill(2) would read them as a process group or every process.
std::optional<pid_t> parse_pid(std::string_view text);

// The name the process runs under: its executable's file name, else the
// kernel's short name; nothing when neither can be read.
std::optional<std::string> process_program_name(pid_t pid);

// Whether the process is a `cloudflared` whose real user is `uid`.
bool runs_cloudflared_of(pid_t pid, uid_t uid);

// Whether the arguments (the program first) ask for a quick tunnel to the
// default port: "tunnel", and "--url" followed by the target, or
// "--url=" and the target.
bool is_quick_tunnel_to_daemon(const std::vector<std::string>& args);

// Sends SIGTERM to every quick tunnel of ours to the default port.
void stop_stale_quick_tunnels(DesktopServices& services, pid_t self);

// Empties `cloudflared-preview.log`, removes `cloudflared-preview.port` and
// `cloudflared-preview.pid`, and stops the cloudflared the pid file names;
// nothing when neither the pid nor the port file is there.
void clean_stale_preview_tunnel(DesktopServices& services, const std::string& data_dir, pid_t self);

// Removes `cloudflared-quick.yml`; its absence is fine.
void remove_quick_tunnel_config(const std::string& data_dir);

}  // namespace quarlo::desktop
