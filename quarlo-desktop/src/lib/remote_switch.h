// The remote-access switch as the desktop keeps it, in three places of the
// data folder: `remote` in config.json (the switch once migrated),
// `desktop-remote.migrated` ("1": the switch lives in config.json) and the
// older `desktop-tunnel.enabled` ("1" while on), kept in step for older
// readers. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo::desktop {

inline constexpr const char* kRemoteMigratedName = "desktop-remote.migrated";
inline constexpr const char* kTunnelMarkerName = "desktop-tunnel.enabled";

// On: writes "1" into the older marker when it is missing (its folder made);
// off: removes it. Failures are ignored.
void set_desktop_tunnel_marker(const std::string& data_dir, bool on);

// Saves the switch: config.json first, whose failure is returned with
// nothing else done; then, best effort, the migration mark and the older
// marker.
Status persist_remote_access(const std::string& data_dir, bool on);

}  // namespace quarlo::desktop
