// The desktop program's whole configuration, compiled in: its window, the
// page's files and content security policy, what the page may ask of the
// shell, and the self-updater's settings. Nothing of it is read from disk.
//
// `build_app_context` runs once at start-up on a thread of its own (see
// startup.h) and is pure; the record is read-only afterwards, from any
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarlo-desktop/src/lib/assets.h"

namespace quarlo::desktop {

// The one window.
struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Quarlo";
  int width = 1180, height = 760;
  int min_width = 560, min_height = 480;
  int max_width = 1512, max_height = 982;
  bool centred = true;         // no position given
  bool visible = false;        // the setup shows it
  bool focused = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool decorations = true;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  bool developer_extras = false;  // QUARLO_DESKTOP_DEVTOOLS builds turn it on
};

// The origin the page is served from; the only one the window shows.
inline constexpr std::string_view kPageScheme = "quarlo";
inline constexpr std::string_view kPageOrigin = "quarlo://app";
inline constexpr std::string_view kPageUrl = "quarlo://app/";

// Whether the URL is a page of the program's own origin.
bool is_page_url(std::string_view url);

// What the page may call of the shell's own operations: one grant, for the
// window `main` showing the program's own page. Facilities and operations
// carry the shell's names; anything not listed is refused.
struct PermissionGrant {
  std::string_view facility;
  std::vector<std::string_view> operations;
};

struct PermissionSet {
  std::string_view window = "main";
  std::vector<PermissionGrant> grants;
  // The opener's schemes (lower case).
  std::vector<std::string_view> opener_schemes;

  bool permits(std::string_view window_label, std::string_view page_url, std::string_view facility,
               std::string_view operation) const;
};

struct UpdaterSettings {
  // Base64 of the minisign public-key file updates must be signed with
  // (QUARLO_UPDATE_KEY at build time; empty: the build installs no update).
  std::string_view public_key;
  std::string_view windows_install_mode = "passive";
  // The update check supplies the endpoint each time it runs.
};

struct AppContext {
  std::string_view product_name;
  std::string_view identifier;
  std::string_view version;
  WindowConfig window;
  std::string_view content_security_policy;
  std::span<const PageAsset> assets;
  std::string window_icon;  // PNG bytes
  PermissionSet permissions;
  UpdaterSettings updater;
};

AppContext build_app_context();

}  // namespace quarlo::desktop
