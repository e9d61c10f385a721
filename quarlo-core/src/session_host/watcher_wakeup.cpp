#include "session_host/watcher_wakeup.h"

namespace quarlo {

WatcherWakeup& watcher_wakeup() {
  // Never destroyed: threads that outlive main may still notify it.
  static WatcherWakeup* const wakeup = new WatcherWakeup;
  return *wakeup;
}

}  // namespace quarlo
