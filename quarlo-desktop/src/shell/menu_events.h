// Menu choices: every chosen item's id, from the tray menu or a window
// accelerator, goes to each registered handler in the order of
// registration (`on_app_menu_event`, registered as the application is
// built, then the tray's `on_tray_menu_event`, registered when the item is
// created). So one choice of restart or quit asks for confirmation twice,
// and the confirmation's own guard keeps it to one dialog.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <string_view>

typedef struct _GtkApplication GtkApplication;

namespace quarlo::desktop {

using MenuHandler = std::function<void(GtkApplication*, std::string_view)>;

void add_menu_handler(MenuHandler handler);
void deliver_menu_event(GtkApplication* app, std::string_view item_id);

// The tray's handler: `show` shows the main window; `restart` and `quit`
// ask for confirmation; other ids are ignored.
void on_tray_menu_event(GtkApplication* app, std::string_view item_id);

enum class AppAction { kQuit = 1, kRestart = 2 };

// Asks the user to confirm a restart or quit; returns at once. One dialog
// at a time (the flag `confirmation_open`): a request while one is open is
// only written to the lifecycle log as a duplicate. The dialog is a
// non-modal warning without a parent window; its confirm button is the
// default, and closing it in any other way counts as not confirmed.
void confirm_app_action(GtkApplication* app, AppAction action);

// The dialog's answer: the flag cleared, one lifecycle line, and on a
// confirmation the restart or the exit of the application.
void on_confirmation_answer(GtkApplication* app, AppAction action, bool confirmed);

#ifdef QUARLO_TEST_HOOKS
// Sees every request that reaches `confirm_app_action`.
void set_confirm_app_action_observer(std::function<void(AppAction)> observer);
#endif

}  // namespace quarlo::desktop
