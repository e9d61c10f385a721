// The session watcher's wake-up. The daemon's session watcher loop waits for
// its timer or for this, whichever comes first, so a host socket that appears
// or vanishes is noticed at once rather than at the next periodic scan.
//
// The wake-up type itself is in lib/wakeup.h.
#pragma once

#include "lib/wakeup.h"

namespace quarlo {

// The process-wide wake-up of the daemon's session watcher.
WatcherWakeup& watcher_wakeup();

}  // namespace quarlo
