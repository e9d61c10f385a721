// Keeps the main window's size, position, maximised, full-screen, visible
// and decorated states across runs (window_state.h holds the file).
//
// The saved state is applied before the window is first shown (its
// position only on X11, where a program may place its window); from then on
// every change is written 500 ms after the last one, and once more when the
// window goes or the program ends. Main thread only.
#pragma once

#include "quarlo-desktop/src/lib/app_context.h"

typedef struct _GtkWindow GtkWindow;

namespace quarlo::desktop {

void keep_window_state(GtkWindow* window, const WindowConfig& config);

// Writes the current state now, if it changed since the last write.
void save_window_state_now(GtkWindow* window);

}  // namespace quarlo::desktop
