// The background service as the desktop drives it: the standalone
// package's systemd user unit `quarlo.service`, which `quarlo start`
// installs, enables and keeps always on. The desktop never installs,
// enables, disables or rewrites it; it starts it when it leaves the daemon
// port to it, stops it on quit when it started it itself, and answers the
// page's service commands.
//
// Everything goes through `systemctl --user` (found on PATH, an argv, never
// a shell), each run at most the control's deadline, so a hung user bus
// cannot hold the start or the quit for ever. A run that ends unsuccessfully
// writes "service <action>: <detail>" to the lifecycle log. The calls block
// their caller; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/service_unit.h"
#include "lib/result.h"

namespace quarlo::desktop {

inline constexpr std::string_view kServiceNotInstalled = "This computer's background service is not installed.";
inline constexpr std::string_view kServiceCallFailed = "That did not work. Please try again.";

// Where the lifecycle lines go and how long one `systemctl` run may take.
struct ServiceControl {
  std::function<void(std::string_view)> log;
  std::chrono::milliseconds deadline = kServiceManagerDeadline;
};

// "quarlo.service" when its unit file exists (links followed) and a user
// service manager answers; none otherwise, direct mode included.
std::optional<std::string> installed_service_label();

// Whether a user service manager answers.
bool service_manager_available();

// `systemctl --user <action> <rest...>`. Success, or the user's text: the
// internal-failure text when it cannot be started (no line), else a line
// "service <action>: <detail>" and "That did not work. Please try again.".
// The detail is standard error trimmed, else standard output, else
// "unknown error"; "timed out" past the deadline. `detail`, when given,
// receives it.
Status run_service_manager(const ServiceControl& control, const std::vector<std::string>& args,
                           std::string* detail = nullptr);

// Starts the unit: `is-active`, then, when it is not, `reset-failed`
// (its outcome ignored), then `start`, whose outcome decides. A start of a
// unit that was not active marks it as the desktop's.
Status kickstart_service_unit(const ServiceControl& control);

// Stops the unit; one the manager does not know ("not loaded") counts as
// stopped. Success forgets that the desktop started it.
Status bootout_service_unit(const ServiceControl& control);

// Restarts the unit (the page's daemon restart when no daemon runs in this
// process).
Status restart_service_unit(const ServiceControl& control);

// Whether the process runs in the unit's control group.
bool pid_in_service_unit(pid_t pid);

// The unit names the standalone package's program, which `quarlo start`
// and `quarlo update` keep current: a desktop of another version must not
// rewrite it, so this only says so in the lifecycle log.
void service_unit_refresh(const ServiceControl& control);

// Whether this process started the unit (and has not stopped it since).
bool service_started_by_desktop();

}  // namespace quarlo::desktop
