// The daemon inside the desktop: `start_bundled` decides whether to run it
// (another daemon answering on the port wins), prepares the environment
// the daemon and its session hosts read, checks the shipped `quarlo`, the
// administrator policy, and starts the core's embedded daemon;
// `stop_bundled_server` tells it to stop. Each step leaves one line in
// `daemon.log`.
//
// Process-wide state, written only by these two functions: the slot with
// the serving daemon (its mutex is held for the whole of a start, so starts
// run one after the other and a stop waits for a start), and the flags and
// reason the shell reads. Call from an ordinary thread: a start blocks for
// the probe, the check of the shipped program, the housekeeping and the
// bind, and may wait for the previous server's end.
//
// Environment changes go through the locked overlay and are never undone:
// GTK, GLib and WebKit threads read `environ` without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/desktop_services.h"

namespace quarlo::desktop {

// A start of the previous server that has not ended is waited for this long
// before the probe, so a restart finds the port free.
inline constexpr std::chrono::seconds kPreviousServerWait{10};
// How long the probe of 127.0.0.1 waits for a connection.
inline constexpr std::chrono::milliseconds kProbeTimeout{300};

// The port from PORT: its whole text decimal, 0 to 65535, at most one
// leading "+"; else 38787.
std::uint16_t bundled_port();

DaemonStartOutcome start_bundled(const DesktopContext& context);
// True when a daemon of this process was serving and has been told to stop;
// returns at once.
bool stop_bundled_server();

// True while an in-process daemon serves (set by a start, cleared by every
// other outcome and by a stop).
bool in_process_daemon_running();
// True when the shipped program failed its check at the last start.
bool shipped_tool_refused();
// The reason of the last refused administrator policy; emptied by a start
// that gets past the policy.
std::optional<std::string> policy_refusal_reason();
// True only when the serving daemon's server ended by itself (accepting
// failed); never for one being stopped.
bool in_process_server_lost();
// The port the serving daemon listens on; never waits for a start or stop.
std::optional<std::uint16_t> bound_port();

// QUARLO_USAGE_REPORT "0" when it is unset and the usage notice is pending
// in the context's data folder.
void hold_usage_report_for_notice(const DesktopContext& context);

// Waits until the server of the last stopped daemon has finished its
// teardown (its port free, its threads joined); true when there is none.
// Holds the slot's lock meanwhile: for tests and benchmarks.
bool wait_for_stopped_server(std::chrono::milliseconds limit);

}  // namespace quarlo::desktop
