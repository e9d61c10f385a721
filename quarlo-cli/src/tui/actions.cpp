#include "tui/actions.h"

namespace quarlo::cli::tui {

// UNFINISHED: the device, session, pairing and filter actions come with the
// actions themselves. Until then an action other than Refresh changes
// nothing and says so on the status line.
void app_run_action(App& app, CliAdminClient&, const ManagerAction& action, MonoTime now) {
  if (std::holds_alternative<action::Refresh>(action)) return;
  set_status(app, "Not built yet.", false, now);
}

// UNFINISHED: menu entries come with the actions. Until then choosing one
// does nothing.
std::optional<ManagerAction> activate_item(App&, const MenuItem&) { return std::nullopt; }

}  // namespace quarlo::cli::tui
