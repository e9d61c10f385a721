// The manager's actions that change something: through the daemon's admin
// routes on the command line's client, or by opening a panel; each ends
// with a status line. The loop carries out the child runs and quitting
// itself, and refreshes the snapshot after every action.
//
// Runs on the loop thread, one action at a time; the screen is neither
// drawn nor read meanwhile.
#pragma once

#include <optional>

#include "client/admin_client.h"
#include "lib/clock.h"
#include "tui/app.h"

namespace quarlo::cli::tui {

// Refresh does nothing here: the loop's refresh after it is its effect.
void app_run_action(App& app, CliAdminClient& client, const ManagerAction& action, MonoTime now);

// What a menu entry chosen with Enter or its sub-action key does next: a
// viewer run, its question, its text input, or its run at once.
std::optional<ManagerAction> activate_item(App& app, const MenuItem& item);

}  // namespace quarlo::cli::tui
