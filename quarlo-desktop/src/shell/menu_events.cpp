#include "quarlo-desktop/src/shell/menu_events.h"

#include <gtk/gtk.h>

#include <atomic>
#include <string>
#include <vector>

#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/shell/app.h"

namespace quarlo::desktop {
namespace {

std::vector<MenuHandler>& handlers() {
  static auto* list = new std::vector<MenuHandler>;
  return *list;
}

struct ConfirmationText {
  std::string_view title, first, second, confirm;
};

constexpr ConfirmationText kRestartText{
    "Restart Quarlo?",
    "Quarlo will close and open again. Your phone will lose the connection for a few seconds.",
    "Terminal sessions themselves keep running, so nothing is lost.",
    "Restart",
};
constexpr ConfirmationText kQuitText{
    "Quit Quarlo?",
    "Your phone will not be able to reach this computer until you open Quarlo again.",
    "Terminal sessions themselves keep running on this computer, so nothing is lost.",
    "Quit",
};

const ConfirmationText& confirmation_text(AppAction action) {
  return action == AppAction::kRestart ? kRestartText : kQuitText;
}

std::string_view action_word(AppAction action) { return action == AppAction::kRestart ? "restart" : "quit"; }

// True while a confirmation dialog is open; changed only by exchange and
// store, so a request racing an answer sees the dialog either open or gone.
std::atomic<bool>& confirmation_open() {
  static std::atomic<bool> open{false};
  return open;
}

struct Pending {
  GtkApplication* app;
  AppAction action;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  const Pending pending = *static_cast<Pending*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  on_confirmation_answer(pending.app, pending.action, response == GTK_RESPONSE_ACCEPT);
}

#ifdef QUARLO_TEST_HOOKS
std::function<void(AppAction)>& confirm_observer() {
  static auto* observer = new std::function<void(AppAction)>;
  return *observer;
}
#endif

}  // namespace

void add_menu_handler(MenuHandler handler) { handlers().push_back(std::move(handler)); }

void deliver_menu_event(GtkApplication* app, std::string_view item_id) {
  // A copy: a handler may register another.
  const std::vector<MenuHandler> list = handlers();
  for (const auto& handler : list) handler(app, item_id);
}

void on_tray_menu_event(GtkApplication* app, std::string_view item_id) {
  if (item_id == "show")
    show_main_window(app);
  else if (item_id == "restart")
    confirm_app_action(app, AppAction::kRestart);
  else if (item_id == "quit")
    confirm_app_action(app, AppAction::kQuit);
}

void confirm_app_action(GtkApplication* app, AppAction action) {
#ifdef QUARLO_TEST_HOOKS
  if (confirm_observer()) confirm_observer()(action);
#endif
  const std::string word(action_word(action));
  if (confirmation_open().exchange(true)) {
    desktop_services().lifecycle_log(word + " prompt already open \u2014 ignoring the duplicate");
    return;
  }
  const ConfirmationText& text = confirmation_text(action);
  const std::string message = std::string(text.first) + "\n\n" + std::string(text.second);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", std::string(text.title).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(text.title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* confirm = gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(text.confirm).c_str(),
                                             GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Enter confirms: the confirm button holds the focus from the start.
  gtk_widget_grab_focus(confirm);
  auto* pending = new Pending{app, action};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending,
                        [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void on_confirmation_answer(GtkApplication* app, AppAction action, bool confirmed) {
  confirmation_open().store(false);
  DesktopServices& services = desktop_services();
  if (!confirmed) {
    services.lifecycle_log(std::string(action_word(action)) + " CANCELLED by the user \u2014 daemon keeps running");
    return;
  }
  if (action == AppAction::kRestart) {
    services.lifecycle_log("restart confirmed by the user");
    request_app_restart(app);
  } else {
    services.lifecycle_log("quit confirmed by the user");
    request_app_exit(app);
  }
}

#ifdef QUARLO_TEST_HOOKS
void set_confirm_app_action_observer(std::function<void(AppAction)> observer) {
  confirm_observer() = std::move(observer);
}
#endif

}  // namespace quarlo::desktop
