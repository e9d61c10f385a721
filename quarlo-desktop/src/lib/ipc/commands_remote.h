// The page's remote-access, update-page and policy commands: the state of
// remote access and its switch, whether a cloud service is configured, the
// update's download page, and why the signed administrator settings were
// refused at the last in-process start.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/shell_ops.h"

namespace quarlo::desktop {

inline constexpr std::string_view kRemoteNotSaved = "This setting could not be saved. Try again in a moment.";
inline constexpr std::string_view kCheckUpdatesFirst = "Check for updates first.";
inline constexpr std::string_view kDownloadNotOpened = "The download page could not be opened. Please try again.";

struct TunnelStatus {
  bool available = false;  // linked to a cloud account
  bool enabled = false;    // the user's switch
  bool running = false;    // a relay runs now
  bool cloud_linked = false;
  bool link_invalid = false;  // the hub refused the link and no relay runs
  // The five members in this order.
  std::string json() const;
};

Result<TunnelStatus> tunnel_status(DesktopServices& services);

BridgeReply tunnel_status_command(DesktopServices& services);
// Saves the switch, then starts or stops remote access; a start that fails
// turns the switch off again and passes its sentence on.
BridgeReply tunnel_set_command(DesktopServices& services, const DesktopContext& context, bool enabled);
BridgeReply cloud_configured_command();
// Opens the stored download page (an https address only) in the browser.
BridgeReply update_download_open_command();
// null, or {"reason":...}
BridgeReply policy_refusal_command(DesktopServices& services);

}  // namespace quarlo::desktop
