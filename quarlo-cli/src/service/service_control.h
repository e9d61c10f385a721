// Service control: how the daemon runs in the background, and the small
// operations the service commands, self-update and the doctor are built from.
//
// Which mechanism applies is decided per call, never stored:
//   - inside the desktop application or a package: none (the commands refuse);
//   - the standalone package (a `.headless` marker beside the program) with a
//     user systemd that answers: the systemd user unit `quarlo.service`;
//   - the standalone package without one: direct mode, a detached daemon
//     recorded in `server.pid`;
//   - any other copy: the launchd agent (only `start` and `uninstall`).
// Only the daemon's own process is ever signalled, never its group, so the
// session hosts outlive stops, restarts and updates.
//
// Everything here runs on the command line's one thread and waits for the
// programs it runs (`systemctl --user`, `loginctl`, `launchctl`: looked up on
// PATH, run with an argv, 60 seconds each at most).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/service_unit.h"
#include "lib/result.h"

// The unit itself (its path, text, port and `systemctl`) lives in the core,
// shared with the desktop; the names below build on it.
namespace quarlo::cli {

inline constexpr std::string_view kLaunchdLabel = "com.orvane.quarlo.server";
// The label older versions installed their agent under.
inline constexpr std::string_view kOldLaunchdLabel = "com.kelvory.quarlo";
// How long a freshly started direct-mode daemon must survive to count as
// started, and how long `stop` waits for it before SIGKILL.
inline constexpr std::chrono::milliseconds kStartGrace{700};
inline constexpr int kStopPolls = 50;
inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// Where the launchd agent of a plain copy goes.
std::string launchd_plist_path();
std::string pid_file_path();
std::string set_up_marker_path();
std::string linger_marker_path();
// `.local/share/quarlo` in the home folder: installed versions and `current`.
std::string install_root();
// `.local/bin/quarlo`: the installer's link to the program.
std::string installed_link_path();

std::string xml_escape(std::string_view text);
std::string render_plist(const std::string& program, std::uint16_t port);

// The first of the paths that holds a control character, which a unit line
// would carry into a line of its own.
std::optional<std::string> path_with_control_character(const std::vector<std::string>& paths);

// Whether a process's command line (its NUL-separated arguments, or nothing
// when it could not be read) is the daemon's: some argument holds "quarlo"
// and another is exactly "server". An empty one (a zombie) is not; one that
// cannot be read is taken to be.
bool cmdline_is_daemon(const std::optional<std::string>& cmdline);
// The live direct-mode daemon named in `server.pid`.
std::optional<pid_t> running_daemon_pid();
// The executable of the service's main process.
std::optional<std::string> daemon_exe();
// Whether the running daemon is this package's program (true when unknown).
bool runs_this_program(const std::string& package);

// Direct mode. start_direct: a one-line message or an error text.
Result<std::string> start_direct(const std::string& package, std::uint16_t port);
std::string stop_direct();

// Standard output of `loginctl <args>`, present only after exit status 0.
std::optional<std::string> loginctl(const std::vector<std::string>& args);
// Whether `launchctl` is on PATH, and its standard output (nothing when it
// could not run); results are the caller's to ignore.
bool launchctl_available();
std::optional<std::string> launchctl(const std::vector<std::string>& args);

// USER when not empty, else the account's name; empty when neither.
std::string current_user();
// The numeric user id.
std::string user_id_text();
// The user name as one word for a root shell.
std::string shell_word(std::string_view text);

Result<std::string> restart_service(const std::string& package, std::uint16_t port);

}  // namespace quarlo::cli
