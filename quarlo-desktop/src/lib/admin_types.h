// What the desktop reads of the daemon's admin routes: the daemon's status
// (`AdminStatus`) and the failure of an admin call (`AdminCallError`).
//
// Plain values, copied freely between threads. The admin client fills
// them; the status poller writes the status back for the page, and the
// page gets an error as one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "lib/json_record.h"

namespace quarlo::desktop {

// The daemon's status: 17 members; every one but `running` and `version`
// may be absent.
struct AdminStatus {
  bool running = false;
  std::string version;
  std::optional<std::uint64_t> pid;
  std::optional<std::uint64_t> uptime_ms;
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind;
  std::optional<bool> tls;
  std::optional<bool> admin_loopback;
  std::optional<bool> perms_ok;
  std::optional<std::uint32_t> sessions;
  std::optional<std::uint32_t> devices;
  std::optional<std::string> tunnel;
  std::optional<bool> tunnel_detected;
  std::optional<std::uint16_t> preview_port;
  std::optional<std::string> preview_tunnel;
  std::optional<json::Json> keep_awake;  // any value, as the daemon sent it
  std::optional<std::uint64_t> devices_rev;

  // The daemon's keys in the page's order; the last two are left out when
  // absent, the others written as null.
  static constexpr auto json_fields() {
    using S = AdminStatus;
    return std::tuple{json::field("running", &S::running),
                      json::field("version", &S::version),
                      json::field("pid", &S::pid),
                      json::field("uptimeMs", &S::uptime_ms),
                      json::field("port", &S::port),
                      json::field("bind", &S::bind),
                      json::field("tls", &S::tls),
                      json::field("adminLoopback", &S::admin_loopback),
                      json::field("permsOk", &S::perms_ok),
                      json::field("sessions", &S::sessions),
                      json::field("devices", &S::devices),
                      json::field("tunnel", &S::tunnel),
                      json::field("tunnelDetected", &S::tunnel_detected),
                      json::field("previewPort", &S::preview_port),
                      json::field("previewTunnel", &S::preview_tunnel),
                      json::skip_empty("keepAwake", &S::keep_awake),
                      json::skip_empty("devicesRev", &S::devices_rev)};
  }
};

// The failure of an admin call. `kind` is "offline" (no daemon answered),
// "http" (it answered with a failure status) or "internal"; `message` is
// one sentence for the user, `detail` the technical reason.
struct AdminCallError {
  std::string kind;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> code;
  std::optional<json::Json> fields;
  std::optional<std::uint16_t> status;
};

inline constexpr std::string_view kAdminInternalMessage = "Something went wrong inside the app. Please try again.";
inline constexpr std::string_view kAdminOfflineMessage =
    "This computer's background service is not responding right now.";

}  // namespace quarlo::desktop
