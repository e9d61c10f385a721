// How the desktop program ends, and how it starts itself again.
//
// The exit path runs once, when the application shuts down (after a
// confirmed quit or restart, the page's restart, the window's destruction
// or a termination signal). It stops what the desktop started, each step
// whatever the one before did:
//   1. remote access, emptying `cloudflared.log` when a relay ran;
//   2. with a daemon inside this process: `remote-status.json` removed and
//      the remembered remote status forgotten;
//   3. the in-process daemon told to stop; when none ran, the service
//      stopped, but only when the desktop itself started it in this run
//      (one that ran before the desktop came is the user's, left running);
//   4. the in-process daemon's `session-host-watch` children killed and
//      reaped. Session hosts are processes of their own and live on.
//
// A restart then starts a fresh copy of this program with the arguments and
// environment the process started with: the in-process daemon writes its
// settings into this process's environment, and the copy must read them
// from the files again, not take them as the user's own.
//
// Threads: the exit path runs on the GTK main thread and blocks it (the
// service manager is waited for, each killed child is reaped).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/desktop_services.h"

namespace quarlo::desktop {

// Ends the relay of remote access; when one ran, leaves `cloudflared.log`
// empty (created when missing). Never fails.
void stop_remote_access_and_clear_log(DesktopServices& services);

// The four steps above, in order; never fails.
void run_exit_path(DesktopServices& services);

// The process's arguments (the program's own name first) and environment
// as it started; taken once, before the daemon inside changes the
// environment.
void remember_launch(std::vector<std::string> args, std::map<std::string, std::string> env);

// Starts a fresh copy of the running program (/proc/self/exe) with the
// remembered launch; every descriptor but the standard three is closed in
// it. Its process id, or why it could not start.
Result<pid_t> start_fresh_copy();

}  // namespace quarlo::desktop
