// The page's service, daemon and terminal commands: this computer's label,
// where the admin routes listen, the background service's state, starting
// and stopping it, restarting the daemon however it runs, and opening a
// session in a terminal window. Each blocks until its programs have ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/service.h"
#include "quarlo-desktop/src/lib/shell_ops.h"

namespace quarlo::desktop {

inline constexpr std::string_view kRestartPolicyRefused =
    "The settings your administrator applied could not be verified, so the background service will not start. "
    "Ask them to apply the settings again.";
inline constexpr std::string_view kRestartFailed =
    "This computer's background service stopped and would not start again. Please try again.";

// The output of `hostname`, or "unknown-host"; as a JSON string.
BridgeReply default_host_label_command();
// {"host":"127.0.0.1","port":<daemon port>}
BridgeReply admin_endpoint_command(DesktopServices& services);
// {"platform":"linux","manager":"systemd","installed","label","supported"}
BridgeReply service_info_command(DesktopServices& services);
BridgeReply service_start_command(DesktopServices& services);
BridgeReply service_stop_command(DesktopServices& services);
// The in-process daemon stopped and started again at once; else the
// installed service restarted by its manager.
BridgeReply daemon_restart_command(DesktopServices& services);
// "opened", "focused" or "alreadyOpen" as a JSON string.
BridgeReply attach_session_command(DesktopServices& services, std::string_view id,
                                   const std::optional<std::string>& name, bool force);

}  // namespace quarlo::desktop
