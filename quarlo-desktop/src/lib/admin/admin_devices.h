// The bodies of the page's device commands: the list, pairing, renaming,
// the role, the permissions, blocking and removal. Each makes exactly one
// call through the services' admin client; the list is read into
// `AdminDevice` records and written back in their order, every other reply
// is handed on unchanged.
//
// No state, no lock: any number run at once, each blocking its thread (the
// runtime's blocking pool) for one call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/admin/admin_commands.h"
#include "quarlo-desktop/src/lib/ipc/ipc_args.h"

namespace quarlo::desktop {

// One paired device as the list route reports it. A missing flag reads
// false, a null one fails the list; members not named here are dropped.
struct AdminDevice {
  std::string id;
  std::string label;
  std::string type;
  std::string role;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<bool> revoked;
  bool can_create = false;
  std::optional<std::vector<std::string>> allowed_sessions;
  std::optional<std::vector<std::string>> allowed_roots;
  std::optional<std::vector<std::string>> allowed_agents;
  bool can_write_files = false;
  bool can_git = false;
  bool can_capture = false;
  bool can_kill = false;
  bool can_preview = false;
  bool can_browse_files = false;
  bool can_read_history = false;
  bool can_push = false;

  static constexpr auto json_fields() {
    using json::field, json::optional_field, json::skip_empty;
    using D = AdminDevice;
    return std::tuple{field("id", &D::id),
                      field("label", &D::label),
                      field("type", &D::type),
                      field("role", &D::role),
                      field("createdAt", &D::created_at),
                      skip_empty("expiresAt", &D::expires_at),
                      skip_empty("revoked", &D::revoked),
                      optional_field("canCreate", &D::can_create),
                      field("allowedSessions", &D::allowed_sessions),
                      field("allowedRoots", &D::allowed_roots),
                      field("allowedAgents", &D::allowed_agents),
                      optional_field("canWriteFiles", &D::can_write_files),
                      optional_field("canGit", &D::can_git),
                      optional_field("canCapture", &D::can_capture),
                      optional_field("canKill", &D::can_kill),
                      optional_field("canPreview", &D::can_preview),
                      optional_field("canBrowseFiles", &D::can_browse_files),
                      optional_field("canReadHistory", &D::can_read_history),
                      optional_field("canPush", &D::can_push)};
  }
};

// GET /admin/devices: {"devices":[...]} in the daemon's order; a reply
// that is not an object, or has no "devices", is an empty list.
AdminCommandReply admin_devices(DesktopServices& services);
// The list reply read as the page gets it (the work of `admin_devices`
// after its call).
AdminCommandReply devices_for_page(const json::Json& reply);

AdminCommandReply admin_pair_device(DesktopServices& services, const std::optional<std::string>& label,
                                    const std::optional<json::Json>& ttl_days,
                                    const std::optional<std::vector<std::string>>& allowed_roots);
// Refuses, before any call, an id that is not id text.
AdminCommandReply admin_rename_device(DesktopServices& services, std::string_view id, std::string_view name);
// The role, permission, blocking and removal routes check the id
// themselves: it goes into the path as one escaped segment.
AdminCommandReply admin_set_device_role(DesktopServices& services, std::string_view id, std::string_view role);
AdminCommandReply admin_set_device_permissions(DesktopServices& services, std::string_view id,
                                               const PermissionsPatch& patch);
AdminCommandReply admin_set_device_blocked(DesktopServices& services, std::string_view id, bool blocked);
AdminCommandReply admin_revoke_device(DesktopServices& services, std::string_view id);

// The request bodies, as sent.
json::Json pairing_body(const std::optional<std::string>& label, const std::optional<json::Json>& ttl_days,
                        const std::optional<std::vector<std::string>>& allowed_roots);
json::Json permissions_body(const PermissionsPatch& patch);

// `text` in double quotes: `"` and `\` after a backslash, tab, line feed
// and carriage return as \t \n \r, other control characters as \u00XX.
std::string quoted_id(std::string_view text);
// The local refusal of an id that is not id text ("unsafe <what> id: ...").
std::optional<AdminCallError> unsafe_id(std::string_view what, std::string_view id);

}  // namespace quarlo::desktop
