// The entries of the manager's five menu groups (Dashboard, Logs, Config,
// Support, Cloud): each a child run of this program with fixed arguments,
// worked out from the snapshot whenever they are needed, so an entry comes
// or goes with the refresh that brings its state.
//
// Pure functions of the App, on the manager's loop thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tui/app.h"

namespace quarlo::cli::tui {

// The entries of the focused group; none for Access and Sessions.
std::vector<MenuItem> group_items(const App& app);

// Entries with no sub-actions and no viewer.
MenuItem menu_item(std::string label, std::string description, std::vector<std::string> args,
                   std::optional<std::string> confirm = std::nullopt);
MenuItem menu_item_with_prompt(std::string label, std::string description,
                               std::vector<std::string> args, std::string prompt);

// Whether the entry's typed argument may be empty: only the host label,
// whose empty text gives the computer back its own name.
bool takes_empty_argument(const MenuItem& item);

}  // namespace quarlo::cli::tui
