// The setup sequence: what turns the bare shell into the running desktop
// program, once, on the main thread, as the loop starts and after the
// hidden main window exists. In this order:
//   1. (the activation policy has no counterpart here)
//   2. the crash hook: a terminate handler in front of the previous one;
//   3. an existing login item is rewritten for this program;
//   4. the crash-report sender, when the log folder is known;
//   5. the application menu; 6. the tray menu and item, then one tray
//      refresh (only these two can fail the setup; an icon that cannot be
//      made leaves the item without one);
//   7. the command-line tool's installer, on a thread of its own;
//   8. the status poller;
//   9. the daemon in-process, or the hand-over to the background service;
//  10-12. stale quick tunnels and preview-tunnel files are cleaned up;
//  13. remote access resumes; 14. its supervision, on a thread of its own;
//  15. a window restored off every screen is centred; it is shown and
//      focused last.
// Every other failure is swallowed; a thread that cannot start is fatal.
//
// The setup itself is plain logic over two interfaces: `SetupShell`, the
// shell's side (GTK in the program, a recording fake in tests), and
// `DesktopServices`. It blocks the main thread while it runs; what runs
// long goes to threads and to the runtime.
#pragma once

#include <sys/types.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/placement.h"

namespace quarlo::desktop {

class DesktopServices;

// Where the main window is, and the monitors there are, in physical pixels.
struct WindowPlacement {
  ScreenRect window;
  std::vector<ScreenRect> monitors;
};

class SetupShell {
 public:
  virtual ~SetupShell() = default;

  // The application's log folder and resource folder, when known.
  virtual std::optional<std::string> log_dir() = 0;
  virtual std::optional<std::string> resource_dir() = 0;
  // Installs the process's terminate handler; the one it replaces.
  virtual std::terminate_handler swap_terminate_handler(std::terminate_handler handler) = 0;
  // Rewrites an existing login item for this program; failures swallowed.
  virtual void rewrite_login_item() = 0;
  virtual Status build_app_menu() = 0;
  virtual Status build_tray_menu() = 0;
  // Whether the tray item's icon image could be made.
  virtual bool prepare_tray_icon() = 0;
  virtual Status create_tray_item(bool with_icon) = 0;
  virtual void refresh_tray_status() = 0;
  // A detached thread running `body`; a failure when it cannot start.
  virtual Status spawn_thread(std::string_view name, std::function<void()> body) = 0;
  // A task on the runtime's blocking pool.
  virtual Status spawn_task(std::string_view name, std::function<void()> body) = 0;
  virtual Status start_status_poller() = 0;

  virtual bool has_main_window() = 0;
  // Nothing when a query failed or positions are not known (Wayland).
  virtual std::optional<WindowPlacement> main_window_placement() = 0;
  virtual void centre_main_window() = 0;
  virtual void show_main_window_now() = 0;
  virtual void focus_main_window() = 0;
};

struct SetupOptions {
  // The data folder `.quarlo`, where the stale preview files lie.
  std::string data_dir;
  // This program's process id, never signalled.
  pid_t self = 0;
};

// The data folder as the setup finds it: `.quarlo` in the home folder, else
// relative to the current folder.
std::string setup_data_dir();

// The shipped command-line program: `resources/quarlo` in the resource
// folder; empty when that folder is not known.
std::string bundled_cli_path(const std::optional<std::string>& resource_dir);

// The program's resource folder: the folder of its own executable.
std::optional<std::string> program_resource_dir();

// Runs the fifteen steps. The error of the menu or tray step that failed,
// or of a thread that could not start.
Status run_setup(SetupShell& shell, DesktopServices& services, const SetupOptions& options);

// The terminate handler the setup installs: `run_crash_hook`, then abort
// (when the handler it replaced returned).
void desktop_terminate_handler();
// Hands the failure in flight to `report_panic`, then calls the handler
// the setup replaced.
void run_crash_hook();
// Hands the exception being handled to `report_panic` (nothing before the
// setup installed the hook) and ends nothing: for the catch at the root of
// each thread and task, so that one failing job leaves the desktop running.
void report_escaped_exception() noexcept;
// Forgets the services and folder the setup gave the hook (for tests whose
// services end before the process).
void clear_crash_hook();
// `body` with such a catch around it.
std::function<void()> reporting_escapes(std::function<void()> body);

}  // namespace quarlo::desktop
