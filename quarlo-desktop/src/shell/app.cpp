#include "quarlo-desktop/src/shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "quarlo-desktop/src/lib/identity.h"
#include "quarlo-desktop/src/lib/startup.h"
#include "quarlo-desktop/src/lib/status_wake.h"
#include "quarlo-desktop/src/shell/main_window.h"
#include "quarlo-desktop/src/shell/menu_events.h"
#include "quarlo-desktop/src/shell/setup_shell.h"
#include "quarlo-desktop/src/shell/window_state_keeper.h"

namespace quarlo::desktop {
namespace {

struct Shell {
  AppContext context;
  GtkWindow* window = nullptr;
  bool activated = false;
};

void on_startup(GApplication* gapp, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GtkApplication* app = GTK_APPLICATION(gapp);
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

// UNFINISHED: hiding on close and the appearance change are not built yet;
// closing the window ends the program.
void on_window_event(GtkWindow* window, const GdkEvent* event) {}

void on_app_menu_event(GtkApplication* app, std::string_view item_id) {
  if (item_id == "restart")
    confirm_app_action(app, AppAction::kRestart);
  else if (item_id == "quit")
    confirm_app_action(app, AppAction::kQuit);
}

// UNFINISHED: the exit clean-up (remote access, the in-process daemon, the
// watch processes) and reopening the window are not built yet.
void on_run_event(GtkApplication* app, RunEvent event) {}

void run_app(int argc, char** argv) {
  // The application and its hooks.
  GtkApplication* app = gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  auto* shell = new Shell;
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), shell);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), shell);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), shell);
  add_menu_handler(on_app_menu_event);

  // The compiled-in configuration, on a thread of its own.
  shell->context = build_context_on_thread(build_app_context);

  g_unix_signal_add(SIGTERM, on_terminate, app);
  g_unix_signal_add(SIGINT, on_terminate, app);
  g_unix_signal_add(SIGHUP, on_terminate, app);

  // The loop runs on this thread, the process's main one, until the end.
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  std::fflush(nullptr);
  // Threads of the opener and of WebKit may still run: end without
  // destructors.
  ::_exit(status);
}

}  // namespace quarlo::desktop
