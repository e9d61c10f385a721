#include "quarlo-desktop/src/shell/setup_shell.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/json_record.h"
#include "lib/thread.h"
#include "quarlo-desktop/src/lib/desktop_paths.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/event_sink.h"
#include "quarlo-desktop/src/lib/login_item.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "quarlo-desktop/src/lib/setup.h"
#include "quarlo-desktop/src/lib/status_poller.h"
#include "quarlo-desktop/src/lib/status_wake.h"
#include "quarlo-desktop/src/shell/app.h"
#include "quarlo-desktop/src/shell/main_thread.h"
#include "quarlo-desktop/src/shell/main_window.h"
#include "quarlo-desktop/src/shell/page_bridge.h"
#include "quarlo-desktop/src/tray/tray_indicator.h"

namespace quarlo::desktop {
namespace {

// The stack of the setup's own threads: the platform's usual size.
constexpr std::size_t kThreadStack = 8u << 20;
// How long the poller waits for the main thread to say how the window is.
constexpr std::chrono::seconds kWindowQueryLimit{5};

class GtkWindowProbe final : public WindowProbe {
 public:
  explicit GtkWindowProbe(GtkApplication* app) : app_(app) {}

  MainWindowState main_window_state() override {
    auto state = std::make_shared<MainWindowState>();
    GtkApplication* app = app_;
    const bool answered = run_on_main_and_wait(
        [state, app] {
          GtkWindow* window = find_main_window(app);
          if (!window) return;
          state->exists = true;
          state->visible = gtk_widget_get_visible(GTK_WIDGET(window));
          GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
          state->minimised = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
        },
        kWindowQueryLimit);
    // No answer: as failed queries of a window that is there.
    if (!answered) return MainWindowState{true, std::nullopt, std::nullopt};
    return *state;
  }

 private:
  GtkApplication* app_;
};

class ShellEventSink final : public EventSink {
 public:
  // To the page's listeners. A test build also writes each event as one
  // line {"event":...,"payload":...} to the file QUARLO_TEST_DESKTOP_EVENTS
  // names.
  void emit(std::string_view event, const std::string& payload_json) override {
    page_event_sink().emit(event, payload_json);
#ifdef QUARLO_TEST_HOOKS
    auto path = env_get_nonempty("QUARLO_TEST_DESKTOP_EVENTS");
    if (!path) return;
    std::string line = "{\"event\":";
    json::append_json_string(line, event);
    line += ",\"payload\":" + payload_json + "}\n";
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.valid()) (void)!::write(fd.get(), line.data(), line.size());
#endif
  }
};

class GtkSetupShell final : public SetupShell {
 public:
  explicit GtkSetupShell(GtkApplication* app) : app_(app), probe_(app) {}

  std::optional<std::string> log_dir() override {
    auto paths = desktop_paths();
    if (!paths) return std::nullopt;
    return paths->log_dir;
  }

  std::optional<std::string> resource_dir() override { return program_resource_dir(); }

  std::terminate_handler swap_terminate_handler(std::terminate_handler handler) override {
    return std::set_terminate(handler);
  }

  void rewrite_login_item() override { refresh_login_item(desktop_home()); }
  // There is no application menu bar here: its working items are the
  // window's accelerators.
  Status build_app_menu() override { return install_window_accelerators(app_); }
  Status build_tray_menu() override { return desktop::build_tray_menu(app_); }
  bool prepare_tray_icon() override { return desktop::prepare_tray_icon(); }
  Status create_tray_item(bool with_icon) override { return desktop::create_tray_item(app_, with_icon); }
  void refresh_tray_status() override { desktop::refresh_tray_status(app_); }

  Status spawn_thread(std::string_view name, std::function<void()> body) override {
    std::string thread_name = "quarlo " + std::string(name);
    auto thread = start_thread(std::move(thread_name), kThreadStack, reporting_escapes(std::move(body)));
    if (!thread) return fail("cannot start the " + std::string(name) + " thread: " + std::generic_category().message(thread.error()));
    ::pthread_detach(*thread);
    return {};
  }

  Status spawn_task(std::string_view name, std::function<void()> body) override {
    try {
      desktop_runtime().blocking().submit(reporting_escapes(std::move(body)));
    } catch (const std::system_error& e) {
      return fail("cannot start " + std::string(name) + ": " + e.what());
    }
    return {};
  }

  Status start_status_poller() override {
    PollerParts parts;
    parts.services = &desktop_services();
    parts.board = &status_board();
    parts.window = &probe_;
    parts.events = &events_;
    parts.wake = &status_wake();
    parts.refresh_tray_status = [this] { refresh_tray_status(); };
    try {
      desktop::start_status_poller(desktop_runtime(), std::move(parts));
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the status poller: ") + e.what());
    }
    return {};
  }

  bool has_main_window() override { return find_main_window(app_) != nullptr; }

  std::optional<WindowPlacement> main_window_placement() override {
    GtkWindow* window = find_main_window(app_);
    GdkDisplay* display = gdk_display_get_default();
    if (!window || !display || !window_positions_known()) return std::nullopt;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    WindowPlacement p;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    p.window = {x * scale, y * scale, width * scale, height * scale};
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (!monitor) continue;
      GdkRectangle g{};
      gdk_monitor_get_geometry(monitor, &g);
      const int s = gdk_monitor_get_scale_factor(monitor);
      p.monitors.push_back({g.x * s, g.y * s, g.width * s, g.height * s});
    }
    return p;
  }

  void centre_main_window() override {
    GtkWindow* window = find_main_window(app_);
    GdkDisplay* display = gdk_display_get_default();
    if (!window || !display) return;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // A position of our own: a restored one set before would win over the
    // toolkit's centring.
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }

  void show_main_window_now() override {
    if (GtkWindow* window = find_main_window(app_)) gtk_widget_show(GTK_WIDGET(window));
  }

  void focus_main_window() override {
    if (GtkWindow* window = find_main_window(app_)) gtk_window_present(window);
  }

 private:
  GtkApplication* app_;
  GtkWindowProbe probe_;
  ShellEventSink events_;
};

}  // namespace

Status run_program_setup(GtkApplication* app) {
  // The poller and the threads use it for the life of the process.
  static GtkSetupShell* shell = new GtkSetupShell(app);
  SetupOptions options;
  options.data_dir = setup_data_dir();
  options.self = ::getpid();
  return run_setup(*shell, desktop_services(), options);
}

}  // namespace quarlo::desktop
