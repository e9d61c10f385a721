#include "quarlo-desktop/src/lib/status_wake.h"

namespace quarlo::desktop {

Wakeup& status_wake() {
  // Never destroyed: a poller thread may still wait on it while the process ends.
  static Wakeup* wake = new Wakeup;
  return *wake;
}

}  // namespace quarlo::desktop
