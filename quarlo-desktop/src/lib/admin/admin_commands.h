// The bodies of the page's admin commands for the daemon's status, the
// audit log, the settings, the permission catalogue, the agents and the
// sign-in lockouts. Each checks what it must, makes exactly one call
// through the services' admin client and hands the daemon's reply on
// unchanged (the status is read and written back in the page's order); a
// failure is the client's `AdminCallError`, or a local refusal of kind
// "internal" made before any connection.
//
// No state, no lock: any number run at once, each blocking its thread (the
// runtime's blocking pool) for one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/admin_types.h"

namespace quarlo::desktop {

class DesktopServices;

// The reply for the page as compact JSON text.
using AdminCommandReply = Result<std::string, AdminCallError>;

// The reads without arguments: the command and its path under /admin.
struct AdminRead {
  std::string_view command;
  std::string_view path;
};
inline constexpr AdminRead kAdminReads[] = {
    {"admin_audit", "/audit"},
    {"admin_capabilities", "/capabilities"},
    {"admin_agents", "/agents"},
    {"admin_config", "/config"},
    {"admin_auth_lockouts", "/auth/lockouts"},
};

// The client's answer handed on unchanged.
AdminCommandReply passed_on(Result<json::Json, AdminCallError> reply);

// The member `key` of a list reply read as records: empty when the reply
// is not an object or has no such member; a member that cannot be read is
// the failure "bad <key> body: <reason>".
template <class T>
Result<std::vector<T>, AdminCallError> listed_records(const json::Json& reply, const std::string& key) {
  if (!reply.is_object()) return std::vector<T>{};
  auto member = reply.find(key);
  if (member == reply.end()) return std::vector<T>{};
  auto read = json::from_json<std::vector<T>>(*member);
  if (!read) return fail(admin_internal_error("bad " + key + " body: " + read.error()));
  return std::move(*read);
}

inline constexpr std::string_view kBadDateMessage = "That date could not be read.";

AdminCommandReply admin_status(DesktopServices& services);
AdminCommandReply admin_read(DesktopServices& services, std::string_view path);
AdminCommandReply admin_audit_day(DesktopServices& services, std::string_view date,
                                  const std::optional<std::string>& session, std::optional<std::uint32_t> limit);
AdminCommandReply admin_delete_audit_day(DesktopServices& services, std::string_view date);
// PUT /admin/config with the page's value, whatever it is (null too): the
// daemon decides what it takes.
AdminCommandReply admin_set_config(DesktopServices& services, const json::Json& patch);
// POST /admin/auth/unlock with {}: every lockout is cleared.
AdminCommandReply admin_auth_unlock(DesktopServices& services);

// "/audit/<date>", then "?session=<s>" (only a non-empty session of id
// characters; any other is dropped, not refused) and "limit=<n>", joined
// with "&".
std::string audit_day_path(std::string_view date, const std::optional<std::string>& session,
                           std::optional<std::uint32_t> limit);

}  // namespace quarlo::desktop
