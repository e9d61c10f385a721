#include "quarlo-desktop/src/shell/menu_events.h"

#include <vector>

#include "quarlo-desktop/src/shell/app.h"

namespace quarlo::desktop {
namespace {

std::vector<MenuHandler>& handlers() {
  static auto* list = new std::vector<MenuHandler>;
  return *list;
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

// UNFINISHED: the restart and quit confirmations are not built yet; a
// request shows nothing and writes nothing.
void confirm_app_action(GtkApplication* app, AppAction action) {
#ifdef QUARLO_TEST_HOOKS
  if (confirm_observer()) confirm_observer()(action);
#endif
}

#ifdef QUARLO_TEST_HOOKS
void set_confirm_app_action_observer(std::function<void(AppAction)> observer) {
  confirm_observer() = std::move(observer);
}
#endif

}  // namespace quarlo::desktop
