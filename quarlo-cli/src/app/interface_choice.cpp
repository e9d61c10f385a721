#include "app/interface_choice.h"

namespace quarlo::cli {

Interface choose_interface(
    const InterfaceAsked& asked,
    const std::function<std::optional<std::string>(std::string_view)>& variable) {
  if (!asked.terminals) return Interface::kHelp;
  const bool full_screen_wanted = !asked.menu_command && !asked.no_tui &&
                                  !variable("NO_TUI").has_value() &&
                                  !variable("NO_COLOR").has_value() &&
                                  variable("TERM") != std::optional<std::string>("dumb");
  return full_screen_wanted ? Interface::kFullScreen : Interface::kSimpleMenu;
}

}  // namespace quarlo::cli
