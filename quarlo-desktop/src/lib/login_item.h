// The login item: an XDG autostart entry of our own that the session starts
// once at the user's next graphical login. Writing or removing the file is
// all the program does; nothing is started now and nothing is remembered:
// whether it is on is read from the file system each time.
//
//   $XDG_CONFIG_HOME/autostart/com.orvane.quarlo.desktop.login.desktop
//   (XDG_CONFIG_HOME only when absolute, else ~/.config)
//
// The program it starts is APPIMAGE when set (the running file is then a
// mounted copy), else the running executable. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo::desktop {

inline constexpr std::string_view kLoginItemLabel = "com.orvane.quarlo.desktop.login";
inline constexpr std::string_view kChangeNotAllowed = "This computer did not allow that change.";
inline constexpr std::string_view kNotAvailableHere = "Not available on this computer.";

// The program as the value of a Desktop Entry `Exec` key: in double quotes
// with `"`, `` ` ``, `$` and `\` backslash-escaped, then every backslash
// doubled (the value is a string), then every "%" written "%%". Bytes that
// are not UTF-8 are replaced. A control character cannot be carried:
// `kChangeNotAllowed`.
Result<std::string> autostart_exec_value(std::string_view program);

// The entry's path for the home folder.
std::string login_item_path(const std::string& home);

// APPIMAGE when set and not empty, else the running executable;
// `kChangeNotAllowed` when that cannot be found.
Result<std::string> login_item_program();

// The entry's whole text for the program.
Result<std::string> login_item_text(std::string_view program);

// On: writes the entry for the program (its folder made, a temporary file
// renamed into place, 0644). Off: removes it; a missing one is no failure.
// Any failure: `kChangeNotAllowed`, and for on nothing is written.
Status write_login_item(const std::string& path, const std::string& program, bool on);

// Whether the path names a regular file (links followed).
bool login_item_enabled(const std::string& path);

// At start: an entry already there (whatever it is) is written anew for
// this program; without one nothing is made. Failures are ignored.
void refresh_login_item(const std::optional<std::string>& home);

}  // namespace quarlo::desktop
