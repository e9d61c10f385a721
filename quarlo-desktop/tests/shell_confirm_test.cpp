// The restart and quit confirmations in this process, on an X server and a
// session bus of the test's own: real dialogs, answered with
// gtk_dialog_response, the lifecycle lines written through recording
// services, and the window's close and destruction.
#include <chrono>
#include <string>
#include <vector>

#include "desktop_fakes.h"
#include "gtk_fixture.h"
#include "quarlo-desktop/src/shell/app.h"
#include "quarlo-desktop/src/shell/menu_events.h"

namespace quarlo::desktop {
namespace {

using Strings = std::vector<std::string>;

void pump_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The confirmation dialogs on screen.
std::vector<GtkMessageDialog*> shown_dialogs() {
  std::vector<GtkMessageDialog*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      out.push_back(GTK_MESSAGE_DIALOG(l->data));
  g_list_free(all);
  return out;
}

std::string property(GtkMessageDialog* d, const char* name) {
  gchar* value = nullptr;
  g_object_get(d, name, &value, nullptr);
  std::string out = value ? value : "(none)";
  g_free(value);
  return out;
}

struct ButtonInfo {
  Strings labels;  // the cancel button's, then the confirm button's
  std::string focused;
};

ButtonInfo buttons(GtkMessageDialog* d) {
  ButtonInfo info;
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response);
    if (!b || !GTK_IS_BUTTON(b)) {
      info.labels.push_back("(none)");
      continue;
    }
    info.labels.push_back(gtk_button_get_label(GTK_BUTTON(b)));
    if (gtk_window_get_focus(GTK_WINDOW(d)) == b) info.focused = info.labels.back();
  }
  return info;
}

class ShellConfirm : public GtkInProcessTest {
 protected:
  void SetUp() override {
    start_gtk("com.orvane.quarlo.desktop.confirmtest");
    if (IsSkipped() || HasFatalFailure()) return;
    acquired_ = g_main_context_acquire(nullptr);
    ASSERT_TRUE(acquired_);
    auto services = std::make_unique<test::RecordingServices>(log_);
    services_ = services.get();
    set_desktop_services(std::move(services));
    // Both handlers, in the program's order: a menu choice reaches the
    // confirmation twice.
    add_menu_handler(on_app_menu_event);
    add_menu_handler(on_tray_menu_event);
  }
  void TearDown() override {
    for (auto* d : shown_dialogs()) gtk_widget_destroy(GTK_WIDGET(d));
    // The recording services write into this fixture's log.
    if (services_) set_desktop_services(make_builtin_services());
    GtkInProcessTest::TearDown();
    if (acquired_) g_main_context_release(nullptr);
  }

  // Runs the application's loop as the program does, with the exit path in
  // its shutdown; `inside` runs once the loop runs. The loop's status.
  int run_loop(void (*inside)(GtkApplication*)) {
    struct Hooks {
      void (*inside)(GtkApplication*);
    };
    static Hooks hooks;
    hooks.inside = inside;
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                       g_application_hold(a);
                       hooks.inside(GTK_APPLICATION(a));
                     }),
                     nullptr);
    g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication* a, gpointer) {
                       on_run_event(GTK_APPLICATION(a), RunEvent::kExit);
                     }),
                     nullptr);
    return g_application_run(G_APPLICATION(app_), 0, nullptr);
  }

  // The exit path's first step, once per run of it.
  int exit_paths() const { return static_cast<int>(log_.starting_with("stop_remote_access").size()); }

  bool acquired_ = false;
  test::CallLog log_;
  test::RecordingServices* services_ = nullptr;
};

TEST_F(ShellConfirm, OneDialogAtATimeAndCancelling) {
  deliver_menu_event(app_, "restart");
  pump_pending();
  auto dialogs = shown_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  GtkMessageDialog* d = dialogs[0];
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Restart Quarlo?");
  EXPECT_EQ(property(d, "text"), "Restart Quarlo?");
  EXPECT_EQ(property(d, "secondary-text"),
            "Quarlo will close and open again. Your phone will lose the connection for a few seconds.\n\n"
            "Terminal sessions themselves keep running, so nothing is lost.");
  GtkMessageType type = GTK_MESSAGE_INFO;
  g_object_get(d, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), nullptr);
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(d)));
  auto info = buttons(d);
  EXPECT_EQ(info.labels, (Strings{"Cancel", "Restart"}));
  EXPECT_EQ(info.focused, "Restart");
  EXPECT_EQ(services_->lifecycle_lines(),
            (Strings{"restart prompt already open \u2014 ignoring the duplicate"}));

  // Quit while it is open: a duplicate, nothing new on screen.
  deliver_menu_event(app_, "quit");
  pump_pending();
  EXPECT_EQ(shown_dialogs(), dialogs);
  EXPECT_EQ(services_->lifecycle_lines(),
            (Strings{"restart prompt already open \u2014 ignoring the duplicate",
                     "quit prompt already open \u2014 ignoring the duplicate",
                     "quit prompt already open \u2014 ignoring the duplicate"}));

  // Cancel: one line, the dialog gone, nothing stopped.
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  pump_pending();
  EXPECT_TRUE(shown_dialogs().empty());
  EXPECT_EQ(services_->lifecycle_lines().back(), "restart CANCELLED by the user \u2014 daemon keeps running");
  EXPECT_EQ(exit_paths(), 0);
  EXPECT_FALSE(app_restart_requested());

  // A later choice shows a dialog again; closing it counts as cancelling.
  deliver_menu_event(app_, "quit");
  pump_pending();
  dialogs = shown_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  d = dialogs[0];
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Quit Quarlo?");
  EXPECT_EQ(property(d, "text"), "Quit Quarlo?");
  EXPECT_EQ(property(d, "secondary-text"),
            "Your phone will not be able to reach this computer until you open Quarlo again.\n\n"
            "Terminal sessions themselves keep running on this computer, so nothing is lost.");
  info = buttons(d);
  EXPECT_EQ(info.labels, (Strings{"Cancel", "Quit"}));
  EXPECT_EQ(info.focused, "Quit");
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
  pump_pending();
  EXPECT_TRUE(shown_dialogs().empty());
  const Strings lines = services_->lifecycle_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "quit prompt already open \u2014 ignoring the duplicate");
  EXPECT_EQ(lines[5], "quit CANCELLED by the user \u2014 daemon keeps running");
  EXPECT_EQ(exit_paths(), 0);
}

// Answers the one dialog on screen with its confirm button, from the loop.
void confirm_when_shown(GtkApplication* app, const char* item) {
  deliver_menu_event(app, item);
  g_idle_add(+[](gpointer) -> gboolean {
    auto dialogs = shown_dialogs();
    if (dialogs.size() != 1) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(dialogs[0]), GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

TEST_F(ShellConfirm, ConfirmingRestartRunsTheExitPathOnceAndAsksForTheRelaunch) {
  const int status = run_loop([](GtkApplication* app) { confirm_when_shown(app, "restart"); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(services_->lifecycle_lines(), (Strings{"restart prompt already open \u2014 ignoring the duplicate",
                                                   "restart confirmed by the user"}));
  EXPECT_EQ(exit_paths(), 1);
  EXPECT_EQ(log_.starting_with("stop_bundled_server").size(), 1u);
  EXPECT_TRUE(app_restart_requested());
}

TEST_F(ShellConfirm, ConfirmingQuitEndsTheLoopWithZeroAfterTheExitPath) {
  const int status = run_loop([](GtkApplication* app) { confirm_when_shown(app, "quit"); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(services_->lifecycle_lines(), (Strings{"quit prompt already open \u2014 ignoring the duplicate",
                                                   "quit confirmed by the user"}));
  EXPECT_EQ(exit_paths(), 1);
  EXPECT_EQ(log_.starting_with("stop_bundled_server").size(), 1u);
}

TEST_F(ShellConfirm, CloseHidesTheWindowAndDestructionEndsTheApplication) {
  GtkWindow* w = make_main("Confirm test main");
  gtk_widget_show(GTK_WIDGET(w));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  EXPECT_TRUE(on_window_event(w, WindowEvent::kCloseRequested));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_EQ(services_->lifecycle_lines(), (Strings{"window close \u2192 hide (app and daemon keep running)"}));
  EXPECT_FALSE(on_window_event(w, WindowEvent::kDestroyed));
  EXPECT_EQ(services_->lifecycle_lines(), (Strings{"window close \u2192 hide (app and daemon keep running)",
                                                   "window DESTROYED \u2014 this is what quits the app"}));
  gtk_widget_destroy(GTK_WIDGET(w));
}

}  // namespace
}  // namespace quarlo::desktop
