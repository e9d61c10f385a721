#include "devices/device_admin.h"

#include "attention/push_tokens.h"
#include "auth/device_store.h"
#include "foundation/audit.h"
#include "server/app_state.h"

namespace quarlo {

using json::Json;

void announce_device_change(AppState& state, std::string_view device_id) {
  state.devices_rev.fetch_add(1);
  state.device_changes.send(std::string(device_id));
}

ErrorReply device_keys_not_saved_reply(std::string_view reason) {
  return error_reply(500, "could not save device-keys.json: " + std::string(reason));
}

RevokeOutcome revoke_device(AppState& state, std::string_view device_id,
                            const std::optional<AuthedCaller>& caller) {
  RevokeOutcome out;
  std::optional<std::string> label;
  {
    auto table = state.auth.devices.lock();
    auto it = table->devices.find(std::string(device_id));
    if (it != table->devices.end()) {
      label = it->second.label;
      table->devices.erase(it);
      out.saved = save_device_keys(*table);
    }
  }
  if (label) {
    Json detail = {{"deviceId", std::string(device_id)}, {"name", *label}};
    std::string actor(kAdminActor), role(role_name(Role::kFull));
    if (caller) {
      detail["by"] = "self";
      actor = caller_actor(*caller);
      role = std::string(role_name(caller->permissions.role));
    }
    record_audit_event(actor, role, AuditKind::kDeviceRevoke, std::nullopt, std::move(detail));
  }
  announce_device_change(state, device_id);
  out.push_tokens_removed = remove_push_tokens_of_device(device_id);
  return out;
}

}  // namespace quarlo
