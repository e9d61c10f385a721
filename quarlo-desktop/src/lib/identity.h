// Who the desktop program is: its name, identifier and version, fixed at
// build time. The identifier names the program's per-user folders and its
// session-bus name, so a second launch finds the first.
#pragma once

#include <string_view>

#include "lib/version.h"

namespace quarlo::desktop {

inline constexpr std::string_view kProductName = "Quarlo";
inline constexpr std::string_view kIdentifier = "com.orvane.quarlo.desktop";
inline constexpr std::string_view kDescription = "Quarlo — menu-bar / tray manager for the local daemon";
inline constexpr std::string_view kPackageName = "quarlo-desktop";
// One version for both programs.
inline constexpr std::string_view kDesktopVersion = kVersion;

}  // namespace quarlo::desktop
