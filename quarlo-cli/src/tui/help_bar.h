// The one-line key legend at the bottom of the manager's screen: the keys
// that do something in the current state (the main screen's group, a
// filter being typed, or the open dialog), as many as the width holds.
//
// Pure functions of the App, on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tui/app.h"
#include "tui/term/layout.h"

namespace quarlo::cli::tui {

struct HelpItem {
  std::string key;
  std::string label;
  bool operator==(const HelpItem&) const = default;
};

// Every item of the state, in order.
std::vector<HelpItem> help_items(const App& app);
// The items that fit: all of them on a terminal of 70 columns or more when
// they fit the line; otherwise the group's own keys first, the arrows after
// them, "q" left out, "?" kept last, and on a narrower terminal at most four
// besides "?".
std::vector<HelpItem> help_bar_items(const std::vector<HelpItem>& items, std::size_t terminal_width,
                                     std::size_t line_width);
// " " then each key in bold cyan and " <label>  " in dark grey.
Line help_bar_line(const std::vector<HelpItem>& items);
void draw_help_bar(Buffer& frame, const App& app, std::uint16_t terminal_width, const Rect& area);

}  // namespace quarlo::cli::tui
