// What the desktop does on its way out that other commands share.
#pragma once

#include "quarlo-desktop/src/lib/desktop_services.h"

namespace quarlo::desktop {

// Ends the running relay; when one ran, empties `cloudflared.log` (a
// failure is ignored).
void stop_remote_access_and_clear_log(DesktopServices& services);

}  // namespace quarlo::desktop
