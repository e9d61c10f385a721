// The standalone package's systemd user unit `quarlo.service`: where its
// definition lives, what it says, and `systemctl --user` to drive it. The
// command line installs and controls the unit; the desktop only drives one
// that exists.
//
// Every call waits for the program it runs (looked up on PATH, run with an
// argv, never a shell), 60 seconds at most: a hung user bus must not hold
// its caller for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/spawn.h"

namespace quarlo {

inline constexpr std::string_view kUnitName = "quarlo.service";
inline constexpr std::chrono::seconds kServiceManagerDeadline{60};

// What `systemctl` says when it cannot be run or does not answer.
inline constexpr std::string_view kCouldNotRunSystemctl = "could not run systemctl: ";
inline constexpr std::string_view kNoAnswer = "no answer within 60 seconds";

// The installed definition: the systemd user unit in the home folder.
std::string service_file_path();
// The port `quarlo start` was given, in the data folder.
std::string port_file_path();

// The port of the installed definition: the port file, else the unit's
// first "Environment=PORT=" line. The rule over given texts, for tests.
std::optional<std::uint16_t> installed_port_from(const std::optional<std::string>& port_file,
                                                 const std::optional<std::string>& unit);
std::optional<std::uint16_t> installed_port();

// True when no user systemd can run the unit. QUARLO_INIT "none" or
// "systemd" decides; otherwise no `systemd_dir` means none, and else a user
// manager must answer `systemctl --user show-environment`.
bool no_init_system_with(const std::optional<std::string>& quarlo_init, const std::string& systemd_dir,
                         const std::function<bool()>& user_manager_answers);
bool no_init_system();

// The folder the definition names: `<parent>/current` when that link leads
// to the package folder (so an update that switches `current` keeps the
// definition working), else the package folder itself.
std::string service_program_dir(const std::string& package);
std::string service_program(const std::string& package);

std::string unit_escape(std::string_view text);
std::string render_unit(const std::string& package, std::uint16_t port);

// False only when QUARLO_NO_ACTIVATE is exactly "1".
bool activation_allowed();

// `systemctl --user <args>` to its end: exit status and both streams; a
// failure when it could not be started. At the deadline it is killed and
// `timed_out` set.
Result<CaptureResult> systemctl_run(const std::vector<std::string>& args,
                                    std::chrono::milliseconds deadline = kServiceManagerDeadline);
// `systemctl --user <args>`: success, or one line saying what failed.
Status systemctl(const std::vector<std::string>& args);
// `systemctl --user <args>` for its exit status only; nothing when it could
// not run.
std::optional<int> systemctl_status(const std::vector<std::string>& args);
// Standard output of `systemctl --user <args>`, present only after exit
// status 0.
std::optional<std::string> systemctl_output(const std::vector<std::string>& args);

}  // namespace quarlo
