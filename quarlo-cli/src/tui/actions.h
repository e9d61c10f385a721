// The manager's actions that change something: through the daemon's admin
// routes on the command line's client, by opening a panel, or by handing
// the terminal to an attached session; each ends with a status line or an
// overlay. The loop carries out the child runs and quitting itself, and
// refreshes the snapshot after every action.
//
// Runs on the loop thread, one action at a time; the screen is neither
// drawn nor read meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/admin_client.h"
#include "lib/clock.h"
#include "server/wsl_networking.h"
#include "tui/app.h"
#include "tui/term/terminal.h"

namespace quarlo::cli::tui {

// What the actions reach besides the App and the daemon.
struct ActionWorld {
  // Leaves the full screen, runs the attach of the session on this
  // terminal until the user leaves it, and opens the screen again. Unset:
  // nothing is run.
  std::function<void(const std::string& session_id)> attach;
  // The time after a hand-over, which may last long past the action's
  // start; unset: the action's time.
  MonotonicClock clock;
  // Whether the pairing panel tells of a WSL Linux behind NAT.
  WslProbe wsl = real_wsl_probe();
};

// The real hand-over: the terminal given back, `quarlo session attach
// <id>` run and waited for (Ctrl-C and Ctrl-\ meanwhile reach the child
// only), then the screen opened again and drawn whole on the next pass.
void attach_on_terminal(Terminal& terminal, const std::string& session_id);

// Refresh does nothing here: the loop's refresh after it is its effect.
// An admin failure only sets a failure status: no overlay opens and the
// selection stays.
void app_run_action(App& app, CliAdminClient& client, const ManagerAction& action, MonoTime now,
                    const ActionWorld& world);

// What a menu entry chosen with Enter or its sub-action key does next: a
// viewer run, its text input or its question (opened on `app`, nothing
// asked yet), or its run at once.
std::optional<ManagerAction> activate_item(App& app, const MenuItem& item);

}  // namespace quarlo::cli::tui
