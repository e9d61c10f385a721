#include "quarlo-desktop/src/shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/env.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/exit_path.h"
#include "quarlo-desktop/src/lib/identity.h"
#include "quarlo-desktop/src/lib/startup.h"
#include "quarlo-desktop/src/lib/status_wake.h"
#include "quarlo-desktop/src/shell/main_window.h"
#include "quarlo-desktop/src/shell/menu_events.h"
#include "quarlo-desktop/src/shell/setup_shell.h"
#include "quarlo-desktop/src/shell/window_state_keeper.h"
#include "quarlo-desktop/src/shell/x_errors.h"

namespace quarlo::desktop {
namespace {

// Long enough for a bus that is only slow; a bus that is gone answers at once.
constexpr int kReleaseNameLimitMs = 5000;

struct Shell {
  AppContext context;
  GtkWindow* window = nullptr;
  bool activated = false;
  // The application's own connection to the session bus.
  GDBusConnection* bus = nullptr;
};

void on_startup(GApplication* gapp, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GtkApplication* app = GTK_APPLICATION(gapp);
  survive_stray_x_errors();
  if (GDBusConnection* bus = g_application_get_dbus_connection(gapp)) shell->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  register_page_scheme(shell->context);
  shell->window = create_main_window(app, shell->context);
  // Keeps the pointer honest once the window is gone.
  g_object_add_weak_pointer(G_OBJECT(shell->window), reinterpret_cast<gpointer*>(&shell->window));
  if (auto setup = setup_app(app); !setup) {
    std::string line = "quarlo-desktop: setup failed: " + setup.error() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::fflush(nullptr);
    ::_exit(1);
  }
}

void on_activate(GApplication* gapp, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The first activation is the launch itself; later ones come from a
  // second launch reaching this one.
  if (!shell->activated) {
    shell->activated = true;
    return;
  }
  on_run_event(GTK_APPLICATION(gapp), RunEvent::kReopen);
}

void on_shutdown(GApplication* gapp, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) save_window_state_now(shell->window);
  on_run_event(GTK_APPLICATION(gapp), RunEvent::kExit);
}

// A termination request (a session ending, `kill`) ends the loop the
// ordinary way, so the exit path and the window state still run.
gboolean on_terminate(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

std::atomic<bool>& restart_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Gives up the application's name on the session bus before the copy a
// restart starts, so that the copy becomes the primary instance instead of
// handing its launch to this one. The application let go of it as it shut
// down, with a call it did not wait for; this one, on the same connection
// (kept for this since the start), is answered only after that one.
void release_bus_name(GDBusConnection* bus, const char* id) {
  if (!bus || !id) return;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  kReleaseNameLimitMs, nullptr, nullptr);
  if (answer) g_variant_unref(answer);
}

// Starts the fresh copy; a failure is written and the process ends anyway.
void relaunch(GApplication* app, GDBusConnection* bus) {
  release_bus_name(bus, g_application_get_application_id(app));
  if (auto pid = start_fresh_copy(); !pid) desktop_services().lifecycle_log("restart failed: " + pid.error());
}

bool holds_one_main_view(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child && WEBKIT_IS_WEB_VIEW(child) && g_strcmp0(gtk_widget_get_name(child), "main") == 0;
}

}  // namespace

GtkWindow* find_main_window(GtkApplication* app) {
  for (GList* l = gtk_application_get_windows(app); l; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(window)), "main") == 0 && holds_one_main_view(window))
      return window;
  }
  return nullptr;
}

void show_main_window(GtkApplication* app) {
  GtkWindow* window = find_main_window(app);
  if (!window) return;
  // Each step is tried whatever the one before did; GTK reports no failure.
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
  status_wake().notify();
}

Status setup_app(GtkApplication* app) { return run_program_setup(app); }

bool on_window_event(GtkWindow* window, WindowEvent event) {
  switch (event) {
    case WindowEvent::kCloseRequested:
      desktop_services().lifecycle_log("window close \u2192 hide (app and daemon keep running)");
      gtk_widget_hide(GTK_WIDGET(window));
      return true;
    case WindowEvent::kDestroyed: {
      desktop_services().lifecycle_log("window DESTROYED \u2014 this is what quits the app");
      // The hidden window is what holds the application; without it nothing
      // can show the program again.
      GtkApplication* app = gtk_window_get_application(window);
      GApplication* gapp = app ? G_APPLICATION(app) : g_application_get_default();
      if (gapp) g_application_quit(gapp);
      return false;
    }
  }
  return false;
}

void on_app_menu_event(GtkApplication* app, std::string_view item_id) {
  if (item_id == "restart")
    confirm_app_action(app, AppAction::kRestart);
  else if (item_id == "quit")
    confirm_app_action(app, AppAction::kQuit);
}

void on_run_event(GtkApplication* app, RunEvent event) {
  switch (event) {
    case RunEvent::kExit:
      run_exit_path(desktop_services());
      break;
    case RunEvent::kReopen:
      show_main_window(app);
      break;
  }
}

void request_app_exit(GtkApplication* app) { g_application_quit(G_APPLICATION(app)); }

void request_app_restart(GtkApplication* app) {
  restart_flag().store(true);
  g_application_quit(G_APPLICATION(app));
}

bool app_restart_requested() { return restart_flag().load(); }

void run_app(int argc, char** argv) {
  // The application and its hooks.
  GtkApplication* app = gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  auto* shell = new Shell;
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), shell);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), shell);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), shell);
  add_menu_handler(on_app_menu_event);

  // What a restart starts again: the launch as it was, before the daemon
  // inside writes its settings into the environment.
  remember_launch(std::vector<std::string>(argv, argv + argc), env_snapshot());

  // The compiled-in configuration, on a thread of its own.
  shell->context = build_context_on_thread(build_app_context);

  g_unix_signal_add(SIGTERM, on_terminate, app);
  g_unix_signal_add(SIGINT, on_terminate, app);
  g_unix_signal_add(SIGHUP, on_terminate, app);

  // The loop runs on this thread, the process's main one, until the end.
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  if (app_restart_requested()) relaunch(G_APPLICATION(app), shell->bus);
  std::fflush(nullptr);
  // Threads of the opener and of WebKit may still run: end without
  // destructors.
  ::_exit(status);
}

}  // namespace quarlo::desktop
