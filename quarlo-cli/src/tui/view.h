// The manager's main screen, drawn whole from the App on every pass of the
// loop: the header, the group navigation (a side menu on wide windows, a
// tab row on narrow ones), the focused group's content, the status or
// filter line and the help bar; an open dialog is drawn over it last.
//
// Pure drawing on the loop thread: it reads the App and the time and
// changes nothing; the only thing it reads from outside is HOME (through
// the environment overlay) to show folders under it with "~". Texts are
// rebuilt per frame from the snapshot; nothing is fetched or waited for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/app.h"
#include "tui/term/layout.h"

namespace quarlo::cli::tui {

// Below this the screen only asks to be made bigger.
inline constexpr std::uint16_t kMinColumns = 40;
inline constexpr std::uint16_t kMinRows = 12;
// From this width on: the side menu instead of the tab row, and the wide
// tables.
inline constexpr std::uint16_t kWideColumns = 70;
inline constexpr std::uint16_t kSideMenuColumns = 14;

void draw_app(Buffer& frame, const Rect& area, const App& app, MonoTime now);

// The header's halves: detail 1 adds the host label on the left; on the
// right, detail 1 adds "Running" or "Not running" and detail 2 the reach.
Line header_left(const App& app, int detail);
Line header_right(bool running, std::string_view reach, std::string_view account, int detail);

// Columns of the compact tab row showing titles [first, end), with the
// arrows for titles hidden on either side.
std::size_t tab_window_width(const std::vector<std::string_view>& titles, std::size_t first,
                             std::size_t end);

// The tab row of a narrow screen: every title padded when they all fit,
// else the compact form, or a window of titles around the focused one with
// "‹ " and " ›" where titles are hidden.
Line tab_row(const App& app, std::size_t width);

// "Devices (3)", and " · filter: <text>" while a filter is typed or set.
std::string list_box_title(std::string_view name, std::size_t count, const App& app);

}  // namespace quarlo::cli::tui
