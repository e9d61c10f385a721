#include "quarlo-desktop/src/lib/admin/admin_devices.h"

#include <utility>

#include "lib/encoding.h"
#include "lib/session_id.h"
#include "lib/utf8.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/desktop_services.h"

namespace quarlo::desktop {
namespace {

using json::Json;

std::string device_path(std::string_view id) { return "/devices/" + percent_encode_segment(id); }

void put_list(Json& body, const char* key, const ListPatch& list) {
  if (!list.given) return;
  body[key] = list.list ? Json(*list.list) : Json(nullptr);
}

}  // namespace

std::string quoted_id(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<AdminCallError> unsafe_id(std::string_view what, std::string_view id) {
  if (is_id_text(id)) return std::nullopt;
  return admin_internal_error("unsafe " + std::string(what) + " id: " + quoted_id(id));
}

AdminCommandReply devices_for_page(const Json& reply) {
  auto devices = listed_records<AdminDevice>(reply, "devices");
  if (!devices) return fail(std::move(devices).error());
  json::OrderedJson page = json::OrderedJson::object();
  page["devices"] = json::to_json(*devices);
  return json::dump(page);
}

AdminCommandReply admin_devices(DesktopServices& services) {
  auto reply = services.desktop_admin_get("/devices", kAdminCallTimeout);
  if (!reply) return fail(std::move(reply).error());
  return devices_for_page(*reply);
}

Json pairing_body(const std::optional<std::string>& label, const std::optional<Json>& ttl_days,
                  const std::optional<std::vector<std::string>>& allowed_roots) {
  Json body = Json::object();
  // Sent untrimmed: the daemon trims it.
  if (label && !trim_space(*label).empty()) body["label"] = *label;
  if (ttl_days && ttl_days->is_number()) body["ttlDays"] = ttl_days->get<double>();
  if (allowed_roots && !allowed_roots->empty()) body["allowedRoots"] = *allowed_roots;
  return body;
}

AdminCommandReply admin_pair_device(DesktopServices& services, const std::optional<std::string>& label,
                                    const std::optional<Json>& ttl_days,
                                    const std::optional<std::vector<std::string>>& allowed_roots) {
  return passed_on(services.desktop_admin_send("POST", "/devices/pair", pairing_body(label, ttl_days, allowed_roots)));
}

AdminCommandReply admin_rename_device(DesktopServices& services, std::string_view id, std::string_view name) {
  if (auto refused = unsafe_id("device", id)) return fail(std::move(*refused));
  return passed_on(services.desktop_admin_send("PATCH", device_path(id), Json{{"name", std::string(name)}}));
}

AdminCommandReply admin_set_device_role(DesktopServices& services, std::string_view id, std::string_view role) {
  return passed_on(services.desktop_admin_send("POST", device_path(id) + "/role", Json{{"role", std::string(role)}}));
}

Json permissions_body(const PermissionsPatch& patch) {
  Json body = Json::object();
  if (patch.role) body["role"] = *patch.role;
  const std::pair<const char*, const std::optional<bool>*> flags[] = {
      {"canCreate", &patch.can_create},           {"canWriteFiles", &patch.can_write_files},
      {"canGit", &patch.can_git},                 {"canCapture", &patch.can_capture},
      {"canKill", &patch.can_kill},               {"canPreview", &patch.can_preview},
      {"canBrowseFiles", &patch.can_browse_files}, {"canReadHistory", &patch.can_read_history},
      {"canPush", &patch.can_push}};
  for (const auto& [key, flag] : flags)
    if (*flag) body[key] = **flag;
  put_list(body, "allowedSessions", patch.allowed_sessions);
  put_list(body, "allowedRoots", patch.allowed_roots);
  put_list(body, "allowedAgents", patch.allowed_agents);
  return body;
}

AdminCommandReply admin_set_device_permissions(DesktopServices& services, std::string_view id,
                                               const PermissionsPatch& patch) {
  return passed_on(services.desktop_admin_send("POST", device_path(id) + "/permissions", permissions_body(patch)));
}

AdminCommandReply admin_set_device_blocked(DesktopServices& services, std::string_view id, bool blocked) {
  return passed_on(services.desktop_admin_send("POST", device_path(id) + "/block", Json{{"blocked", blocked}}));
}

AdminCommandReply admin_revoke_device(DesktopServices& services, std::string_view id) {
  return passed_on(services.desktop_admin_send("DELETE", device_path(id), std::nullopt));
}

}  // namespace quarlo::desktop
