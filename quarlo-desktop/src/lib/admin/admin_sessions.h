// The bodies of the page's session commands: the list (its working folders
// shortened to the home folder), starting, renaming and ending a session.
// Each makes exactly one call through the services' admin client.
//
// No state, no lock: any number run at once, each blocking its thread (the
// runtime's blocking pool) for one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/admin/admin_commands.h"

namespace quarlo::desktop {

// One entry of the daemon's session list; other members ("restored") are
// dropped, and every member is written back, absent ones as null.
struct AdminSession {
  std::string id;
  std::uint32_t subscribers = 0;
  std::optional<std::string> agent;
  std::optional<std::string> cwd;
  std::optional<std::string> name;

  static constexpr auto json_fields() {
    using json::field, json::optional_field;
    return std::tuple{field("id", &AdminSession::id), optional_field("subscribers", &AdminSession::subscribers),
                      field("agent", &AdminSession::agent), field("cwd", &AdminSession::cwd),
                      field("name", &AdminSession::name)};
  }
};

inline constexpr std::string_view kSessionsCantStart =
    "Sessions can't start because part of this app is missing or was changed. Reinstall Quarlo, then try again.";

// GET /admin/sessions: {"sessions":[...]} with each working folder
// shortened against `home`.
AdminCommandReply admin_sessions(DesktopServices& services, const std::optional<std::string>& home);
// The list reply read as the page gets it.
AdminCommandReply sessions_for_page(const json::Json& reply, const std::optional<std::string>& home);
// "~" or "~/rest" for a folder inside `home` (trailing "/" of the home
// ignored); any other folder unchanged; an empty one none.
std::optional<std::string> shorten_cwd(const std::optional<std::string>& cwd,
                                       const std::optional<std::string>& home);

// Refused at once, sending nothing, while `tool_refused`.
AdminCommandReply admin_create_session(DesktopServices& services, bool tool_refused, std::string_view id,
                                       const std::optional<std::string>& agent, const std::optional<std::string>& cwd,
                                       const std::optional<std::vector<std::string>>& roots);
// The start request: the id trimmed, the other members trimmed and left out
// when blank.
json::Json create_session_body(std::string_view id, const std::optional<std::string>& agent,
                               const std::optional<std::string>& cwd,
                               const std::optional<std::vector<std::string>>& roots);
// Both refuse an id that is not id text before any call; the name goes
// out untrimmed.
AdminCommandReply admin_kill_session(DesktopServices& services, std::string_view id);
AdminCommandReply admin_rename_session(DesktopServices& services, std::string_view id, std::string_view name);

}  // namespace quarlo::desktop
