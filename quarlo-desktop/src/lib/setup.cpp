#include "quarlo-desktop/src/lib/setup.h"

#include <unistd.h>

#include <cstdlib>

#include "lib/files.h"
#include "platform/proc_info.h"
#include "quarlo-desktop/src/lib/desktop_paths.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/stale_tunnels.h"
#include "quarlo-desktop/src/lib/update/update_install.h"

namespace quarlo::desktop {
namespace {

// What the terminate handler works with: written by the setup before the
// handler goes in, read only when the process is failing.
struct PanicHook {
  DesktopServices* services = nullptr;
  std::optional<std::string> log_dir;
  std::terminate_handler previous = nullptr;
};

PanicHook& panic_hook() {
  static PanicHook* hook = new PanicHook;
  return *hook;
}

constexpr std::string_view kOffScreenLine = "restored window was off-screen — recentring";

void install_crash_hook(SetupShell& shell, DesktopServices& services, const std::optional<std::string>& log_dir) {
  PanicHook& hook = panic_hook();
  hook.services = &services;
  hook.log_dir = log_dir;
  std::terminate_handler previous = shell.swap_terminate_handler(&desktop_terminate_handler);
  // Installed twice, it must not call itself.
  hook.previous = previous == &desktop_terminate_handler ? nullptr : previous;
}

void hand_over_daemon(const DaemonStartOutcome& outcome, DesktopServices& services) {
  using Kind = DaemonStartOutcome::Kind;
  // A daemon already answering, or a port that could not be bound: the
  // installed service is asked to run. Its outcome changes nothing here.
  if (outcome.kind == Kind::kDeferred || outcome.kind == Kind::kFailed) (void)services.kickstart_service_unit();
  if (outcome.kind != Kind::kStarted)
    services.lifecycle_log("service unit refresh skipped (" + bundled_start_text(outcome) + ")");
}

void place_main_window(SetupShell& shell, DesktopServices& services) {
  auto placement = shell.main_window_placement();
  if (placement && !placement->monitors.empty() && !window_on_screen(placement->window, placement->monitors)) {
    services.lifecycle_log(kOffScreenLine);
    shell.centre_main_window();
  }
  shell.show_main_window_now();
  shell.focus_main_window();
}

}  // namespace

void desktop_terminate_handler() {
  run_crash_hook();
  std::abort();
}

void run_crash_hook() {
  report_escaped_exception();
  if (const PanicHook& hook = panic_hook(); hook.previous) hook.previous();
}

void report_escaped_exception() noexcept {
  const PanicHook& hook = panic_hook();
  if (!hook.services) return;
  try {
    hook.services->report_panic(hook.log_dir);
  } catch (...) {
    // The report is lost; whatever follows still runs.
  }
}

void clear_crash_hook() {
  PanicHook& hook = panic_hook();
  hook.services = nullptr;
  hook.log_dir.reset();
}

std::function<void()> reporting_escapes(std::function<void()> body) {
  return [body = std::move(body)] {
    try {
      body();
    } catch (...) {
      report_escaped_exception();
    }
  };
}

std::string setup_data_dir() {
  if (auto home = desktop_home()) return path_join(*home, ".quarlo");
  return ".quarlo";
}

std::string bundled_cli_path(const std::optional<std::string>& resource_dir) {
  if (!resource_dir || resource_dir->empty()) return {};
  return path_join(*resource_dir, "resources/quarlo");
}

std::optional<std::string> program_resource_dir() {
  auto exe = pid_executable_path(::getpid());
  if (!exe || exe->empty() || exe->front() != '/') return std::nullopt;
  return parent_path(*exe);
}

Status run_setup(SetupShell& shell, DesktopServices& services, const SetupOptions& options) {
  // 2. The crash hook, whether or not there is a log folder.
  const std::optional<std::string> log_dir = shell.log_dir();
  install_crash_hook(shell, services, log_dir);

  // 3. An existing login item now starts this copy of the program.
  shell.rewrite_login_item();

  // 4. Crash reports queued by earlier runs.
  if (log_dir) {
    if (auto s = shell.spawn_task("crash reports", [&services, dir = *log_dir] { services.send_queued_crash_reports(dir); });
        !s)
      return s;
  }

  // 5-6. Menus and the tray item: the only steps whose failure ends the setup.
  if (auto s = shell.build_app_menu(); !s) return s;
  if (auto s = shell.build_tray_menu(); !s) return s;
  const bool with_icon = shell.prepare_tray_icon();
  if (auto s = shell.create_tray_item(with_icon); !s) return s;
  shell.refresh_tray_status();

  // 7. The command-line tool, without waiting for it.
  if (auto s = shell.spawn_thread("cli install", [&services, path = bundled_cli_path(shell.resource_dir())] {
        services.install_bundled_cli(path);
      });
      !s)
    return s;

  // 8. The poller reports the daemon as stopped until it answers.
  if (auto s = shell.start_status_poller(); !s) return s;

  // 9. The daemon.
  const DaemonStartOutcome outcome = services.start_bundled();
  hand_over_daemon(outcome, services);
  if (outcome.kind == DaemonStartOutcome::Kind::kStarted) {
    if (auto s = shell.spawn_thread("service refresh", [&services] { services.refresh_service_unit(); }); !s)
      return s;
  }

  // 10-12. What older desktops left behind.
  stop_stale_quick_tunnels(services, options.self);
  clean_stale_preview_tunnel(services, options.data_dir, options.self);
  remove_quick_tunnel_config(options.data_dir);
  // The application folder an update replaced.
  if (auto app_dir = shell.resource_dir()) remove_replaced_app_folders(*app_dir);

  // 13. Remote access as the settings want it; a failed start changes
  // nothing here, and the status file says where things stand.
  services.migrate_desktop_remote_setting();
  if (services.remote_access_wanted()) (void)services.start_remote_access();
  services.write_remote_status();

  // 14.
  if (auto s = shell.spawn_thread("remote access", [&services] { services.supervise_remote_access(); }); !s)
    return s;

  // 15. The window, last.
  if (shell.has_main_window()) place_main_window(shell, services);
  return {};
}

}  // namespace quarlo::desktop
