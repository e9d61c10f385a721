// What the desktop program does before its window exists.
//
// `prepare_process` runs first thing in main, on the only thread: the
// environment overlay, SIGPIPE ignored (a write to a closed pipe or socket
// fails instead of ending the process), standard input, output and error
// re-opened on /dev/null when closed (so no later descriptor takes their
// numbers and is written to by mistake), and an empty HOME filled in from
// the password database, so the core's home folder and the desktop's
// folders agree.
//
// `build_context_on_thread` builds the compiled-in configuration on a
// thread of its own with an 8 MiB stack and waits for it.
#pragma once

#include <functional>

#include "quarlo-desktop/src/lib/app_context.h"

namespace quarlo::desktop {

void prepare_process();

inline constexpr std::size_t kConfigThreadStack = 8u << 20;
inline constexpr int kConfigFailureExit = 101;

// The built configuration. A build that fails writes "quarlo-desktop: could
// not build the application configuration: <reason>" to standard error and
// ends the process with status 101; a thread that cannot start ends it with
// status 1.
AppContext build_context_on_thread(const std::function<AppContext()>& build);

}  // namespace quarlo::desktop
