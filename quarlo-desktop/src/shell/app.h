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

enum class WindowEvent {
  kCloseRequested,  // the close button, the window manager's close, Ctrl+W
  kDestroyed,
};

// Every event of the main window, on the main thread. True when the event
// is refused: a close request only hides the window, so the program, its
// tray item and the daemon inside keep running. Its destruction ends the
// application. (The tray item follows a theme change by itself.)
bool on_window_event(GtkWindow* window, WindowEvent event);

// Every menu choice of the application, on the main thread: `restart` and
// `quit` ask for confirmation; other ids are left to the tray's handler.
void on_app_menu_event(GtkApplication* app, std::string_view item_id);

enum class RunEvent { kExit, kReopen };

// The application's run events, on the main thread: its exit, which runs
// the exit path (exit_path.h), and a reopen (a second launch reaching this
// one through the session bus), which shows the main window.
void on_run_event(GtkApplication* app, RunEvent event);

// Ends the loop; the exit path runs in the application's shutdown and the
// process ends with status 0. Main thread.
void request_app_exit(GtkApplication* app);
// The same, then a fresh copy of the program starts, once this one has
// given up its name on the session bus. Main thread.
void request_app_restart(GtkApplication* app);
// Whether a restart was asked for.
bool app_restart_requested();

}  // namespace quarlo::desktop
