// The status poller's wake-up: one permit at most, kept when nobody waits,
// so showing the window makes the poller look at the daemon at once instead
// of at its next tick. Any thread.
#pragma once

#include "lib/wakeup.h"

namespace quarlo::desktop {

Wakeup& status_wake();

}  // namespace quarlo::desktop
