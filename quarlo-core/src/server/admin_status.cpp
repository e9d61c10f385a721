#include "server/admin_status.h"

#include <unistd.h>

#include <chrono>

#include "server/app_state.h"
#include "foundation/audit.h"
#include "foundation/audit_upkeep.h"
#include "foundation/keep_awake.h"
#include "lib/log.h"
#include "server/route_helpers.h"
#include "lib/version.h"

namespace quarlo {
namespace {

using json::Json;

Json audit_status_json() {
  const AuditLog& log = audit_log();
  const auto failure = log.last_failure();
  Json audit = Json::object();
  audit["enabled"] = audit_enabled();
  audit["failedWrites"] = log.failed_writes();
  audit["lastError"] = failure ? Json(failure->reason) : Json(nullptr);
  audit["lastErrorAt"] = failure ? Json(failure->at) : Json(nullptr);
  audit["retentionDays"] = audit_retention_days();
  audit["timezone"] = "UTC";
  return audit;
}

}  // namespace

std::size_t live_session_count(AppState& state) {
  if (auto snap = state.session_count.read()) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(state.now() - snap->at);
    if (age.count() <= kSessionCountMaxAgeSecs) return snap->count;
  }
  try {
    const std::size_t count = state.count_sessions ? state.count_sessions() : 0;
    state.session_count.store(state.now(), count);
    return count;
  } catch (const std::exception& e) {
    log_err(std::string("admin status: counting sessions failed: ") + e.what());
    return 0;
  }
}

HttpResponse admin_status_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const std::uint16_t preview_port = state.preview_listener_port.load();
  const std::size_t sessions = live_session_count(state);
  const bool tunnel_detected = state.quick_tunnel.detected();
  std::size_t devices = 0;
  {
    auto table = state.auth.devices.lock();
    devices = table->devices.size();
  }
  const auto uptime =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.now() - state.started_at);
  std::optional<std::string> tunnel;
  if (auto host = tunnel_public_host()) tunnel = "https://" + *host;
  std::optional<std::string> preview_tunnel;
  if (preview_port != 0) preview_tunnel = public_preview_url(preview_port);

  Json status = Json::object();
  status["adminLoopback"] = true;
  status["audit"] = audit_status_json();
  status["devices"] = devices;
  status["devicesRev"] = state.devices_rev.load();
  status["keepAwake"] = keep_awake_status_json(state.keep_awake);
  status["pid"] = static_cast<std::int64_t>(::getpid());
  status["previewPort"] = preview_port;
  status["previewTunnel"] = json::json_opt_string(preview_tunnel);
  status["running"] = true;
  status["sessions"] = sessions;
  status["tunnel"] = json::json_opt_string(tunnel);
  status["tunnelDetected"] = tunnel_detected;
  status["uptimeMs"] = static_cast<std::uint64_t>(uptime.count() < 0 ? 0 : uptime.count());
  status["version"] = kVersion;
  return HttpResponse::json(200, status);
}

}  // namespace quarlo
