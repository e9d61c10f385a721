// The diagnostics text the page offers to copy: the program's version, the
// platform, the daemon's state and the end of the desktop's `daemon.log`,
// redacted as a crash report is. Blocking (the status request takes up to
// 1.8 s); any thread.
#pragma once

#include <string>

#include "quarlo-desktop/src/lib/desktop_context.h"

namespace quarlo::desktop {

class DesktopServices;

inline constexpr std::size_t kDiagnosticsLogLines = 60;

// The body of the command `copy_diagnostics`; never fails.
std::string copy_diagnostics(DesktopServices& services, const DesktopContext& context);

}  // namespace quarlo::desktop
