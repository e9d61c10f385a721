#include "tui/actions.h"

namespace quarlo::cli::tui {

// UNFINISHED: the device, session, pairing and filter actions come with the
// actions themselves. Until then an action other than Refresh changes
// nothing and says so on the status line.
void app_run_action(App& app, CliAdminClient&, const ManagerAction& action, MonoTime now) {
  if (std::holds_alternative<action::Refresh>(action)) return;
  set_status(app, "Not built yet.", false, now);
}

}  // namespace quarlo::cli::tui
