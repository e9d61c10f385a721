// The page's update check: asks the update server (the cloud origin) whether
// a newer desktop application exists, and keeps each offered update in a
// table of pending updates under a number the page installs it by.
//
// The request is "<origin>/api/updates/linux/<arch>/<version>", with
// "?first=1" on the first check of a UTC day for this user; the day is
// remembered in `update-check-day` in the application support folder and
// written only once the server has answered. The desktop updates itself in
// place, so `update_download_check` always answers "self" and no download
// page is ever stored.
//
// The commands block their thread (the blocking pool); the table is safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/update_check.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/shell_ops.h"

namespace quarlo::desktop {

inline constexpr std::string_view kDesktopUpdatePlatform = "linux";
inline constexpr std::string_view kCheckDayName = "update-check-day";
inline constexpr std::string_view kCheckFailed = "Could not check for updates just now.";

// Updates offered by a check and not installed yet, by number (1, 2, ...).
class PendingUpdates {
 public:
  std::uint32_t add(UpdateManifest manifest);
  std::optional<UpdateManifest> find(std::uint32_t rid) const;
  void remove(std::uint32_t rid);

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, UpdateManifest> updates_;
  std::uint32_t next_ = 1;
};

// The program's one table.
PendingUpdates& pending_updates();

struct UpdateCheckSettings {
  std::string origin;           // the cloud origin
  std::string running_version;
  std::string day_file;         // empty without an application support folder
  std::chrono::milliseconds timeout{15000};
  std::optional<std::chrono::system_clock::time_point> now;  // nothing: the system clock
};

// The cloud origin, this program's version and the support folder's day file.
UpdateCheckSettings update_check_settings(const DesktopContext& context);

// null, an offered update {"rid","currentVersion","version","date","body",
// "rawJson"} (in this order; `date` always null), or kCheckFailed.
BridgeReply update_check_command(const UpdateCheckSettings& settings, PendingUpdates& pending);

// {"mode":"self"}, without a request.
BridgeReply update_download_check_command();

}  // namespace quarlo::desktop
