#include "devices/device_admin_routes.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/device_store.h"
#include "devices/device_admin.h"
#include "foundation/audit.h"
#include "foundation/roots.h"
#include "lib/utf8.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/route_helpers.h"
#include "session_backend/agents.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kRoleError = "role must be one of full|operate|view";
constexpr std::string_view kAgentsError = "allowedAgents must be null or an array of agent ids";

ErrorReply no_such_device_reply() { return error_reply(404, "no such device"); }

// Exactly "full", "operate" or "view": no other spelling, no white space.
std::optional<Role> exact_role(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (Role r : {Role::kFull, Role::kOperate, Role::kView})
    if (text == role_name(r)) return r;
  return std::nullopt;
}

void audit_admin(AuditKind kind, Json detail) {
  record_audit_event(kAdminActor, role_name(Role::kFull), kind, std::nullopt, std::move(detail));
}

// Replaces the device's record with `change` applied and saves the store,
// all under the store's mutex. A failed save puts the record back, unless
// `keep_on_failure`. Returns the record before the change, nothing when
// there is no such device, or the reply for a refused change or a save
// that failed.
using Change = std::function<std::optional<ErrorReply>(DeviceRecord&)>;
struct Changed {
  DeviceRecord before;
  DeviceRecord after;
  Status saved;
};
std::variant<Changed, ErrorReply> change_device(AppState& state, const std::string& id,
                                                const Change& change, bool keep_on_failure) {
  auto table = state.auth.devices.lock();
  const DeviceRecord* found = find_device(*table, id);
  if (!found) return no_such_device_reply();
  DeviceRecord updated = *found;
  if (auto refused = change(updated)) return *refused;
  DeviceRecord before = *insert_device(*table, id, updated);
  Status saved = save_device_keys(*table);
  if (!saved && !keep_on_failure) {
    insert_device(*table, id, before);
    return device_keys_not_saved_reply(saved.error());
  }
  return Changed{std::move(before), std::move(updated), std::move(saved)};
}

// ---- the permissions update ----

// What a permissions body asks for, read and checked before the store is
// locked (agent definitions and folders come from files).
struct PermissionUpdate {
  const Json* body = nullptr;
  // Present: the member was there; inside, nothing means null (no limit).
  std::optional<std::optional<std::vector<std::string>>> agents;
  std::optional<std::optional<std::vector<std::string>>> roots;
};

std::variant<PermissionUpdate, ErrorReply> read_permission_update(const Json& body) {
  PermissionUpdate u;
  u.body = &body;
  if (!body.is_object()) return u;
  if (auto it = body.find("allowedAgents"); it != body.end()) {
    if (it->is_null()) {
      u.agents.emplace(std::nullopt);
    } else {
      if (!it->is_array()) return bad_request_reply(kAgentsError);
      for (const auto& item : *it)
        if (!item.is_string() || item.get_ref<const std::string&>().empty())
          return bad_request_reply(kAgentsError);
      const auto agents = load_agents();
      std::vector<std::string> ids;
      for (const auto& item : *it) {
        const auto& sent = item.get_ref<const std::string&>();
        std::string id(trim_space(sent));
        const bool known = std::any_of(agents.begin(), agents.end(),
                                       [&](const AgentDef& a) { return a.id == id; });
        if (!known) return bad_request_reply("\"" + sent + "\" is not an agent");
        ids.push_back(std::move(id));
      }
      u.agents.emplace(std::move(ids));
    }
  }
  if (auto it = body.find("allowedRoots"); it != body.end()) {
    auto roots = parse_roots_list(*it);
    if (!roots) return bad_request_reply(roots.error());
    u.roots.emplace(std::move(roots).value());
  }
  return u;
}

// Applies the update in the order the design gives: role, canCreate, the
// sessions, the agents, the other flags, the folders.
std::optional<ErrorReply> apply_permission_update(const PermissionUpdate& u, DevicePermissions& p) {
  const Json& body = *u.body;
  if (!body.is_object()) return std::nullopt;
  auto flag = [&](PermissionFlag f, bool DevicePermissions::*member) {
    if (auto it = body.find(flag_key(f)); it != body.end() && it->is_boolean())
      p.*member = it->get<bool>();
  };
  if (auto it = body.find("role"); it != body.end() && it->is_string()) {
    auto role = exact_role(*it);
    if (!role) return bad_request_reply(kRoleError);
    p.role = *role;
  }
  flag(PermissionFlag::kCanCreate, &DevicePermissions::canCreate);
  if (auto it = body.find("allowedSessions"); it != body.end()) {
    if (it->is_null())
      p.allowedSessions.reset();
    else if (it->is_array())
      p.allowedSessions = json_string_items(*it);
  }
  if (u.agents) p.allowedAgents = *u.agents;
  flag(PermissionFlag::kCanWriteFiles, &DevicePermissions::canWriteFiles);
  flag(PermissionFlag::kCanGit, &DevicePermissions::canGit);
  flag(PermissionFlag::kCanCapture, &DevicePermissions::canCapture);
  flag(PermissionFlag::kCanKill, &DevicePermissions::canKill);
  flag(PermissionFlag::kCanPreview, &DevicePermissions::canPreview);
  flag(PermissionFlag::kCanBrowseFiles, &DevicePermissions::canBrowseFiles);
  flag(PermissionFlag::kCanReadHistory, &DevicePermissions::canReadHistory);
  flag(PermissionFlag::kCanPush, &DevicePermissions::canPush);
  if (u.roots) p.allowedRoots = *u.roots;
  return std::nullopt;
}

// {"<key>": {"from", "to"}} for every member of the permission view that
// changed.
Json permission_changes(const DeviceRecord& before, const DeviceRecord& after) {
  const Json a = device_permissions_json(before);
  const Json b = device_permissions_json(after);
  Json changes = Json::object();
  for (const auto& [key, to] : b.items()) {
    const Json& from = a.at(key);
    if (!json::same_value(from, to)) changes[key] = Json{{"from", from}, {"to", to}};
  }
  return changes;
}

}  // namespace

HttpResponse admin_devices_list_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  Json devices;
  {
    auto table = state.auth.devices.lock();
    devices = list_devices_sorted(*table);
  }
  return HttpResponse::json(200, Json{{"devices", std::move(devices)}});
}

HttpResponse admin_device_revoke_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const auto revoked = revoke_device(state, req.param("id"), std::nullopt);
  // The device is gone from memory: shut out now, whatever the file says.
  if (!revoked.saved) return device_keys_not_saved_reply(revoked.saved.error());
  return HttpResponse::json(200,
                            Json{{"ok", true}, {"pushTokensRemoved", revoked.push_tokens_removed}});
}

HttpResponse admin_device_rename_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const std::string& id = req.param("id");
  auto name = json::json_text_member(req.json(), "name");
  auto label = name ? validate_device_label(*name) : std::nullopt;
  if (!label) return bad_request_reply("name must be 1-64 characters");

  auto changed = change_device(
      state, id,
      [&](DeviceRecord& r) -> std::optional<ErrorReply> {
        r.label = *label;
        return std::nullopt;
      },
      false);
  if (auto* refused = std::get_if<ErrorReply>(&changed)) return *refused;
  const auto& c = std::get<Changed>(changed);
  // A new name reaches no session socket: only the revision moves.
  state.devices_rev.fetch_add(1);
  if (c.before.label != *label)
    audit_admin(AuditKind::kDeviceRename,
                Json{{"deviceId", id}, {"from", c.before.label}, {"to", *label}});
  return HttpResponse::json(200, Json{{"id", id}, {"label", *label}, {"ok", true}});
}

HttpResponse admin_device_block_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const std::string& id = req.param("id");
  const Json& body = req.json();
  bool blocked = true;
  if (body.is_object())
    if (auto it = body.find("blocked"); it != body.end() && it->is_boolean())
      blocked = it->get<bool>();

  // A block stays in force when it cannot be saved; an unblock does not.
  auto changed = change_device(
      state, id,
      [&](DeviceRecord& r) -> std::optional<ErrorReply> {
        r.revoked = blocked;
        return std::nullopt;
      },
      blocked);
  if (auto* refused = std::get_if<ErrorReply>(&changed)) return *refused;
  const auto& c = std::get<Changed>(changed);
  audit_admin(blocked ? AuditKind::kDeviceBlock : AuditKind::kDeviceUnblock,
              Json{{"deviceId", id}, {"name", c.before.label}});
  announce_device_change(state, id);
  if (!c.saved) return device_keys_not_saved_reply(c.saved.error());
  return HttpResponse::json(200, Json{{"blocked", blocked}, {"ok", true}});
}

HttpResponse admin_device_role_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const std::string& id = req.param("id");
  const Json& body = req.json();
  std::optional<Role> role;
  if (body.is_object())
    if (auto it = body.find("role"); it != body.end()) role = exact_role(*it);
  if (!role) return bad_request_reply(kRoleError);

  auto changed = change_device(
      state, id,
      [&](DeviceRecord& r) -> std::optional<ErrorReply> {
        r.permissions.role = *role;
        return std::nullopt;
      },
      false);
  if (auto* refused = std::get_if<ErrorReply>(&changed)) return *refused;
  const auto& c = std::get<Changed>(changed);
  const Role from = c.before.permissions.role;
  if (from != *role)
    audit_admin(AuditKind::kDeviceRole, Json{{"deviceId", id},
                                             {"from", std::string(role_name(from))},
                                             {"name", c.before.label},
                                             {"to", std::string(role_name(*role))}});
  announce_device_change(state, id);
  return HttpResponse::json(
      200, Json{{"id", id}, {"ok", true}, {"role", std::string(role_name(*role))}});
}

HttpResponse admin_device_permissions_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const std::string& id = req.param("id");
  auto update = read_permission_update(req.json());
  if (auto* refused = std::get_if<ErrorReply>(&update)) return *refused;
  const auto& u = std::get<PermissionUpdate>(update);

  auto changed = change_device(
      state, id, [&](DeviceRecord& r) { return apply_permission_update(u, r.permissions); }, false);
  if (auto* refused = std::get_if<ErrorReply>(&changed)) return *refused;
  const auto& c = std::get<Changed>(changed);
  Json changes = permission_changes(c.before, c.after);
  if (!changes.empty())
    audit_admin(AuditKind::kDevicePermissions,
                Json{{"changes", std::move(changes)}, {"deviceId", id}, {"name", c.before.label}});
  announce_device_change(state, id);
  return HttpResponse::json(200, Json{{"ok", true}});
}

}  // namespace quarlo
