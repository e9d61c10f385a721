// Every folder the desktop program keeps files in, worked out in one place.
//
// - data: `.quarlo` in the home folder, shared with the daemon;
// - configuration, logs and application data: the identifier's folder under
//   XDG_CONFIG_HOME (~/.config), XDG_STATE_HOME (~/.local/state) and
//   XDG_DATA_HOME (~/.local/share). A variable counts only when it holds an
//   absolute path; the XDG rules say a relative one is to be ignored.
//
// The home folder is HOME when it is not empty, else the account's entry in
// the password database. With neither there are no folders, and callers
// keep nothing rather than write into the current folder; only the
// lifecycle log and the data folder have a relative stand-in, under the
// current folder. Pure reads of the environment overlay; any thread.
#pragma once

#include <optional>
#include <string>

namespace quarlo::desktop {

struct DesktopPaths {
  std::string home;
  std::string data_dir;      // ~/.quarlo
  std::string config_dir;    // window state
  std::string log_dir;       // the desktop's own logs
  std::string app_data_dir;  // support cases and other application data
};

// The password database's home of the real user.
std::optional<std::string> account_home();

// HOME when not empty, else `account_home`.
std::optional<std::string> desktop_home();

std::optional<DesktopPaths> desktop_paths();

// XDG_CONFIG_HOME when it is absolute, else `.config` in the home folder.
std::string xdg_config_base(const std::string& home);

// Without a home folder: the lifecycle log's folder, relative to the
// current folder.
std::string homeless_log_dir();

// Where the tray icon's pictures are written: `quarlo-desktop` in
// XDG_RUNTIME_DIR, else the identifier's folder in XDG_CACHE_HOME
// (~/.cache); nothing without either a runtime folder or a home folder.
std::optional<std::string> tray_icon_dir();

// `.window-state.json` in the configuration folder.
std::string window_state_path(const DesktopPaths& paths);

}  // namespace quarlo::desktop
