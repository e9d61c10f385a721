// The tray item on Linux: an AppIndicator ("main-tray", category
// application status) with the tray menu, and the window accelerators that
// stand in for the application menu.
//
// An AppIndicator has no tooltip, no template image, no pointer events and
// no view to lay over its icon, so:
// - its icon is the glyph and the status dot made into one PNG per status
//   kind and theme (`quarlo-tray-<kind>-<dark|light>.png` in the icon
//   folder, found by name through the icon theme path); the glyph is white
//   on a dark theme, black on a light one;
// - the tooltip text is its title and the icon's description;
// - every click opens the menu, and the middle click chooses "Open Quarlo".
//
// The theme is dark when gtk-application-prefer-dark-theme is set or the
// theme's name ends in "-dark"; a change of either refreshes the item.
//
// Threads: everything here runs on the main thread, except `tray_backend`'s
// `exists`, `theme` and `on_main`, which any thread may call.
#pragma once

#include <string>
#include <vector>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/status_poller.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkMenu GtkMenu;

namespace quarlo::desktop {

class TrayBackend;

// The tray as `refresh_tray_status` drives it; lives for the process.
TrayBackend& tray_backend();

// Ctrl+Q chooses `quit`; Ctrl+W asks the main window to close.
Status install_window_accelerators(GtkApplication* app);

// The tray menu: "Open Quarlo", a separator, "Restart", "Quit"; its items
// deliver `show`, `restart` and `quit`. Built once.
Status build_tray_menu(GtkApplication* app);

// The icon folder made and the `connecting` icon written for the current
// theme; false when that fails (the item then starts without an icon).
bool prepare_tray_icon();

// The indicator, with the menu and the tray's menu handler.
Status create_tray_item(GtkApplication* app, bool with_icon);

// The kind's icon for the theme written and set (the Linux form of
// `apply_status_dot`); each failure leaves the previous icon.
void apply_status_dot(StatusKind kind, TrayTheme theme);

// Refreshes the tray item from the program's status board.
void refresh_tray_status(GtkApplication* app);

// For tests: the menu, the indicator's icon name, icon folder and title.
GtkMenu* tray_menu();
std::string tray_icon_name_set();
std::string tray_icon_folder();
std::string tray_title();

}  // namespace quarlo::desktop
