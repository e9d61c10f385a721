// The simple menu: the line-by-line alternative to the full-screen view, a
// short list of the common actions chosen with the arrow keys and Enter.
// Most actions run this program again with a fixed command line (`status`,
// `session attach <id>`), hand it the terminal and wait for it; only "New
// session" asks its questions here and starts the session itself.
//
// Nothing is kept between turns but the port: the cloud link, the
// `.headless` marker, the agents and the live sessions are read again each
// time, so what a child changed shows in the next turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::cli {

enum class MenuItem {
  kShowStatus,
  kPairPhone,
  kNewSession,
  kAttachSession,
  kQuitSession,
  kSignIn,
  kSignOut,
  kViewLogs,
  kUninstall,
  kExit,
};

// The items of one turn, in order: "Sign in" or "Sign out" by whether a
// link is stored; "Uninstall" only on a standalone copy.
std::vector<MenuItem> menu_items(bool linked, bool standalone);
std::string_view menu_item_label(MenuItem item);

// Until the user leaves it (Esc, "Exit", a confirmed "Uninstall", or a main
// list that cannot be shown).
void run_simple_menu(std::uint16_t port);

// Standard input and standard output are both terminals.
bool is_interactive_terminal();

// A live session chosen under `question`; nothing when there is none (with
// a line saying why) or the user left.
std::optional<std::string> pick_live_session(std::string_view question);

// Runs this program with `args` on our terminal and environment and waits
// for it; its status is its own business. Ctrl-C meanwhile reaches the
// child only. A start failure is reported on standard error.
void run_self_and_wait(const std::vector<std::string>& args);

// A yes/no question: true only for yes; Esc and a failed prompt are no.
bool confirm_prompt(std::string_view question, bool default_yes);

}  // namespace quarlo::cli
