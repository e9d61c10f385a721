// The desktop program's shell: one GTK application (`GtkApplication`,
// com.orvane.quarlo.desktop on the session bus, so a second launch reaches
// the first) with one window, `main`, holding one web view that shows the
// page on `quarlo://app/`.
//
// Threads: GTK runs on the main thread for the life of the process; every
// window and web-view change happens there, and other threads hand their
// work to it (main_thread.h). The configuration is built on a thread of
// its own before the application exists (startup.h).
//
// The hooks below are what the rest of the program plugs into the shell.
#pragma once

#include <string_view>

#include "lib/result.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef union _GdkEvent GdkEvent;

namespace quarlo::desktop {

// Builds the application and runs its loop; the process ends inside it with
// the loop's exit status.
[[noreturn]] void run_app(int argc, char** argv);

// Un-minimises, shows and focuses the main window, then gives the status
// poller one wake-up. Without a main window nothing happens. Failures are
// swallowed. Main thread.
void show_main_window(GtkApplication* app);

// The main window: the window labelled `main` holding exactly one web view
// labelled `main`; null when there is none.
GtkWindow* find_main_window(GtkApplication* app);

// ---- hooks ------------------------------------------------------------------

// The setup sequence, once, on the main thread, as the loop starts and after
// the hidden main window exists. A failure ends the program.
Status setup_app(GtkApplication* app);

// Every event of the main window, on the main thread.
void on_window_event(GtkWindow* window, const GdkEvent* event);

// Every menu choice of the application, on the main thread: `restart` and
// `quit` ask for confirmation; other ids are left to the tray's handler.
void on_app_menu_event(GtkApplication* app, std::string_view item_id);

enum class RunEvent { kExit, kReopen };

// The application's run events, on the main thread: its exit, and a reopen
// (a second launch, or activation while running).
void on_run_event(GtkApplication* app, RunEvent event);

}  // namespace quarlo::desktop
