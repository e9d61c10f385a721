// The content of the focused group on the manager's main screen: the phones
// table with its lockout banner, the sessions table, or a menu group's
// information lines above its actions table.
//
// Drawing only, on the loop thread; HOME is read (through the environment
// overlay) to show session folders under it with "~".
#pragma once

#include "tui/app.h"
#include "tui/term/layout.h"

namespace quarlo::cli::tui {

// `wide`: the screen has the side menu, and tables their wide columns.
void draw_group_content(Buffer& frame, const Rect& area, const App& app, bool wide);

}  // namespace quarlo::cli::tui
