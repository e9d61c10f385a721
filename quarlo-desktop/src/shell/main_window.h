// The main window and its web view.
//
// The window `main`: "Quarlo", 1180 by 760, at least 560 by 480 and at most
// 1512 by 982, centred unless a saved state places it, created hidden (the
// setup shows it). It holds one web view, also labelled `main`, showing the
// page from the program's `quarlo://app/` scheme, where every answer comes
// from the embedded assets with the content security policy.
//
// The view keeps the window on the program's own page: other origins are
// never loaded, link clicks that may leave go to the opener (link_policy.h),
// no second window is ever made, and the page's alert, confirm and prompt
// show no dialog (confirm answers false). Main thread only.
#pragma once

#include "quarlo-desktop/src/lib/app_context.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace quarlo::desktop {

// Registers the page's scheme with the web context; once, before any view.
void register_page_scheme(const AppContext& context);

// Creates the hidden main window with its view, already loading the page.
// `context` must outlive the window.
GtkWindow* create_main_window(GtkApplication* app, const AppContext& context);

// Whether the display tells and takes window positions: X11 does, Wayland
// does not say where a window is.
bool window_positions_known();

}  // namespace quarlo::desktop
