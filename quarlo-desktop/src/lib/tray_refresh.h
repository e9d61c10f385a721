// The tray item kept in step with `TrayStatus`, over `TrayBackend`: the
// indicator in the program, a recording fake in tests.
//
// `refresh_tray_status` remembers, in `TrayStatus`, the kind and theme
// whose icon it last applied and the tooltip it last set, so an unchanged
// status costs one lock and one short text. The new values are recorded
// before they are applied: a change that fails is not retried until the
// status changes again.
//
// Threads: any. The `TrayStatus` lock is held only to decide; the changes
// run on the main thread afterwards (the caller waits for them), so a
// refresh from another thread never blocks a main-thread caller that needs
// the lock.
#pragma once

#include <functional>
#include <string>

#include "quarlo-desktop/src/lib/status_poller.h"

namespace quarlo::desktop {

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Whether the item exists yet. Any thread.
  virtual bool exists() = 0;
  // The theme the icon is to be drawn for. Any thread.
  virtual TrayTheme theme() = 0;
  // Runs `work` on the main thread; elsewhere it waits until it has run.
  virtual void on_main(std::function<void()> work) = 0;
  // The icon for the kind on the theme (`apply_status_dot`); a failure
  // leaves the previous one. Main thread.
  virtual void apply_status_dot(StatusKind kind, TrayTheme theme) = 0;
  // The tooltip (the indicator's title and the icon's description). Main
  // thread.
  virtual void set_tooltip(const std::string& text) = 0;
};

void refresh_tray_status(StatusBoard& board, TrayBackend& tray);

}  // namespace quarlo::desktop
