// What `quarlo` without a command, or `quarlo menu`, opens: the full-screen
// view, the simple menu, or (without a terminal) the help text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo::cli {

enum class Interface { kFullScreen, kSimpleMenu, kHelp };

struct InterfaceAsked {
  bool menu_command = false;  // `quarlo menu`
  bool no_tui = false;        // `--no-tui`
  bool terminals = false;     // standard input and output are terminals
};

// NO_TUI and NO_COLOR count when present at all, also empty; TERM only
// when exactly "dumb".
Interface choose_interface(
    const InterfaceAsked& asked,
    const std::function<std::optional<std::string>(std::string_view)>& variable);

}  // namespace quarlo::cli
