// The manager's actions that change something: through the daemon's admin
// routes on the command line's client, or by opening a panel; each ends
// with a status line. The loop carries out the child runs and quitting
// itself, and refreshes the snapshot after every action.
//
// Runs on the loop thread, one action at a time; the screen is neither
// drawn nor read meanwhile.
#pragma once

#include "client/admin_client.h"
#include "lib/clock.h"
#include "tui/app.h"

namespace quarlo::cli::tui {

// Refresh does nothing here: the loop's refresh after it is its effect.
void app_run_action(App& app, CliAdminClient& client, const ManagerAction& action, MonoTime now);

}  // namespace quarlo::cli::tui
