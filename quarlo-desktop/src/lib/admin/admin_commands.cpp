#include "quarlo-desktop/src/lib/admin/admin_commands.h"

#include <utility>

#include "lib/loopback_http.h"
#include "lib/session_id.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/admin/admin_status.h"
#include "quarlo-desktop/src/lib/desktop_services.h"

namespace quarlo::desktop {
namespace {

using json::Json;

// A day the audit routes could name; checked before any connection.
std::optional<AdminCallError> bad_date(std::string_view date) {
  if (is_valid_day(date)) return std::nullopt;
  AdminCallError e;
  e.kind = "internal";
  e.message = std::string(kBadDateMessage);
  return e;
}

}  // namespace

AdminCommandReply passed_on(Result<Json, AdminCallError> reply) {
  if (!reply) return fail(std::move(reply).error());
  return json::dump(*reply);
}

std::string audit_day_path(std::string_view date, const std::optional<std::string>& session,
                           std::optional<std::uint32_t> limit) {
  std::string query;
  if (session && is_id_text(*session)) query = "session=" + *session;
  if (limit) query += (query.empty() ? "" : "&") + std::string("limit=") + std::to_string(*limit);
  std::string path = "/audit/" + std::string(date);
  if (!query.empty()) path += "?" + query;
  return path;
}

AdminCommandReply admin_status(DesktopServices& services) {
  auto status = services.fetch_admin_status();
  if (!status) return fail(std::move(status).error());
  return json::dump(admin_status_to_json(*status));
}

AdminCommandReply admin_read(DesktopServices& services, std::string_view path) {
  return passed_on(services.desktop_admin_get(path, kAdminCallTimeout));
}

AdminCommandReply admin_audit_day(DesktopServices& services, std::string_view date,
                                  const std::optional<std::string>& session, std::optional<std::uint32_t> limit) {
  if (auto refused = bad_date(date)) return fail(std::move(*refused));
  return passed_on(services.desktop_admin_get(audit_day_path(date, session, limit), kAdminCallTimeout));
}

AdminCommandReply admin_delete_audit_day(DesktopServices& services, std::string_view date) {
  if (auto refused = bad_date(date)) return fail(std::move(*refused));
  return passed_on(services.desktop_admin_send("DELETE", "/audit/" + std::string(date), std::nullopt));
}

AdminCommandReply admin_set_config(DesktopServices& services, const Json& patch) {
  return passed_on(services.desktop_admin_send("PUT", "/config", patch));
}

AdminCommandReply admin_auth_unlock(DesktopServices& services) {
  return passed_on(services.desktop_admin_send("POST", "/auth/unlock", Json::object()));
}

}  // namespace quarlo::desktop
