// Installing an offered update in place: the package (a gzip tar of the
// application folder, the one holding `quarlo-desktop` and `resources/`)
// is downloaded over https into memory, its minisign signature checked
// against the key built into this program, unpacked into a new folder
// beside the application folder and checked, then swapped in by two
// renames: the application folder to `.<name>.old-<pid>`, the new one to
// its name (a failed second rename puts the first back). The running
// program still maps the old folder, so the next start removes it.
//
// Nothing changes before the swap: every refusal leaves the application
// folder as it was. A folder this user cannot change (a system-wide
// install) is refused before the download. Blocks its thread; one install
// at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/update_check.h"
#include "cloud/update_install.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/shell_ops.h"
#include "quarlo-desktop/src/lib/update/update_check.h"

namespace quarlo::desktop {

inline constexpr std::string_view kUpdateNotDownloaded =
    "The update could not be downloaded. Check your connection and try again.";
inline constexpr std::string_view kUpdateNotVerified =
    "The downloaded update could not be verified, so nothing was changed.";
inline constexpr std::string_view kUpdateNotInstalled = "The update could not be installed. Please try again.";

struct InstallSettings {
  std::string trusted_key;  // Base64 of a minisign public-key file; empty: nothing verifies
  std::string app_dir;      // the application folder; empty: unknown
  std::string running_version;
  std::optional<std::string> ca_file;  // a further CA trusted for the download (tests)
  std::chrono::milliseconds download_timeout{300000};
  std::size_t max_download = kMaxUpdateBytes;
  std::chrono::milliseconds version_limit{10000};
};

// The running program's folder and version, with the given key.
InstallSettings install_settings(const DesktopContext& context, std::string_view trusted_key);

// "quarlo-desktop-<version>-linux-<arch>.tar.gz": the only name a desktop
// package's signature may carry.
std::string desktop_archive_name(std::string_view version);

// `quarlo-desktop` and `resources/quarlo` executable, the latter saying
// "quarlo <version>".
PackageLayout desktop_package_layout();

struct InstallRefusal {
  std::string_view sentence;  // one of the three texts above
  std::string detail;         // for the log
};

// Nothing once the new folder is in place.
std::optional<InstallRefusal> install_update(const UpdateManifest& update, const InstallSettings& settings);

// The page's install of pending update `rid`: null, or a sentence ("Check
// for updates first." for an unknown number). A refusal's detail goes to
// `daemon.log` as "update: <detail>".
BridgeReply update_install_command(std::uint32_t rid, PendingUpdates& pending, const InstallSettings& settings,
                                   const DesktopContext& context);

// Removes the folders earlier installs left beside the application folder:
// `.<name>.old-<n>` and `.<name>.new-<n>`.
void remove_replaced_app_folders(const std::string& app_dir);

}  // namespace quarlo::desktop
