// `device allow`, `deny`, `folders`, `sessions` and `agents`: what one paired
// phone may do and reach. Each sends one change holding only the members it
// changes, and shows the limit when asked for no change. Every argument is
// checked before the change is sent.
#include <algorithm>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "app/cli_text.h"
#include "commands/commands.h"
#include "commands/device_commands.h"
#include "commands/device_texts.h"
#include "app/device_words.h"
#include "app/folder_args.h"
#include "foundation/home.h"
#include "lib/json_record.h"
#include "lib/session_id.h"
#include "lib/utf8.h"
#include "session_backend/native.h"

namespace quarlo::cli {
namespace {

namespace text = device_limit_text;
using json::Json;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

CliAdminClient limit_client() { return new_cli_admin_client(resolve_port(std::nullopt)); }

void send_or_fail(CliAdminClient& client, const DeviceView& device, const Json& body) {
  if (auto r = client.set_device_permissions(device.id, body); !r)
    exit_with_error(device_limit_error_text(r.error()));
}

// The word-table row a typed word selects: its word, or its key in any case.
const PermissionWord* permission_word(std::string_view typed) {
  const std::string w = ascii_lower(trim_space(typed));
  for (const auto& row : kPermissionWords)
    if (row.word == w || ascii_lower(row.key) == w) return &row;
  return nullptr;
}

[[noreturn]] void unknown_permission(std::string_view typed) {
  const std::string_view trimmed = trim_space(typed);
  const std::string lower = ascii_lower(trimmed);
  if (lower == "history" || lower == "canreadhistory") {
    cli_err("quarlo: \"" + std::string(trimmed) + std::string(text::kHistoryAfter) + "\n");
  } else {
    cli_err("quarlo: \"" + std::string(typed) + std::string(text::kNotAPermissionAfter) + "\n" +
            permissions_block() + "\n");
  }
  exit_now(kExitFailure);
}

// The pieces of an --only list: split at commas, trimmed, empty ones dropped.
std::vector<std::string> only_pieces(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= list.size()) {
    auto j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    const std::string_view piece = trim_space(list.substr(i, j - i));
    if (!piece.empty()) out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

int limit_list_command(const Command& command, std::string_view member, std::string_view label,
                       std::string_view default_text) {
  auto client = limit_client();
  const DeviceView d = resolve_device(client, command.device.value_or(""));
  const auto& current = member == "allowedSessions" ? d.allowedSessions : d.allowedAgents;
  Json value;  // null: no limit of its own
  std::vector<std::string> pieces;
  if (!command.all) {
    if (!command.only) {
      cli_out(std::string(label) + ": " + limit_text(current, default_text) + "\n");
      return kExitOk;
    }
    pieces = only_pieces(*command.only);
    if (pieces.empty()) exit_with_error(text::kListOne);
    if (member == "allowedSessions") {
      for (const auto& p : pieces)
        if (!is_valid_session_id(p)) exit_with_error(text::kSessionIdRule);
    } else {
      auto agents = client.get_agents();
      if (!agents) exit_with_error(admin_failure_text(agents.error()));
      std::vector<std::string> ids;
      for (const auto& a : *agents) ids.push_back(a.id);
      for (const auto& p : pieces)
        if (std::find(ids.begin(), ids.end(), p) == ids.end())
          exit_with_error("\"" + p + std::string(text::kNotAnAgentAfter) + joined(ids) + ".");
    }
    value = pieces;
  }
  send_or_fail(client, d, Json{{std::string(member), value}});
  const std::string shown = value.is_null() ? std::string(default_text) : "only " + joined(pieces);
  cli_out(device_display_name(d) + ": " + std::string(label) + " now " + shown + ".\n");
  // A session may be started under its name later, so an id no session has
  // is kept, but not without a word.
  if (member == "allowedSessions" && !pieces.empty() && session_host_available()) {
    std::vector<std::string> unknown;
    const auto live = list_native_sessions_or_empty();
    for (const auto& p : pieces)
      if (std::none_of(live.begin(), live.end(), [&](const auto& s) { return s.id == p; }))
        unknown.push_back(p);
    if (!unknown.empty())
      cli_err(std::string(text::kNoSuchSessionsYet) + joined(unknown) +
              std::string(text::kNoSuchSessionsYetAfter) + "\n");
  }
  return kExitOk;
}

}  // namespace

std::string device_limit_error_text(AdminError error) {
  if (error == AdminError::kRejected) return std::string(text::kRejected);
  return admin_failure_text(error);
}

std::string folder_summary(const DeviceView& device, const std::vector<std::string>& computer) {
  std::string out;
  if (device.allowedRoots && !device.allowedRoots->empty()) {
    out = device_display_name(device) + std::string(text::kOnlyIn) + "\n";
    for (const auto& f : *device.allowedRoots) out += "  " + f + "\n";
  } else {
    out = device_display_name(device) + std::string(text::kNoFolderLimit) + "\n";
  }
  out += computer.empty() ? std::string(text::kAnyFolderHere)
                          : std::string(text::kThisComputer) + joined(computer) + ".";
  return out + "\n";
}

int run_device_allow_command(const Command& command) {
  const bool allow = command.id == CommandId::kDeviceAllow;
  std::vector<const PermissionWord*> typed;
  for (const auto& w : command.permissions) {
    const PermissionWord* row = permission_word(w);
    if (!row) unknown_permission(w);
    typed.push_back(row);
  }
  auto client = limit_client();
  const DeviceView d = resolve_device(client, command.device.value_or(""));
  Json body = Json::object();
  std::vector<std::string> titles, full_only;
  for (const auto* row : typed) {
    titles.emplace_back(permission_title(row->key));
    if (body.contains(row->key)) continue;
    body[std::string(row->key)] = allow;
    if (allow && !role_text_grants(d.role, row->key))
      full_only.emplace_back(permission_title(row->key));
  }
  send_or_fail(client, d, body);
  std::string out = device_display_name(d) + ": " + joined(titles) + std::string(text::kTurned) +
                    (allow ? "on" : "off") + ".\n";
  if (!full_only.empty())
    out += joined(full_only) + std::string(text::kOnlyWithFull) + d.role +
           std::string(text::kChangeRoleBefore) + short_id(d.id) + " full`.\n";
  cli_out(out);
  return kExitOk;
}

int run_device_folders_command(const Command& command) {
  auto client = limit_client();
  const DeviceView d = resolve_device(client, command.device.value_or(""));
  auto computer_roots = client.get_allowed_roots();
  const std::vector<std::string> computer =
      computer_roots ? *computer_roots : std::vector<std::string>{};
  if (command.add.empty() && command.remove.empty() && !command.all) {
    cli_out(folder_summary(d, computer));
    return kExitOk;
  }
  std::vector<std::string> folders;
  if (!command.all) {
    folders = d.allowedRoots.value_or(std::vector<std::string>{});
    const std::string here = current_folder().value_or("/");
    const std::string home = home_dir();
    for (const auto& typed : command.add) {
      auto resolved = resolve_folder_arg(typed, here);
      if (!resolved) exit_with_error(resolved.error());
      if (!folder_exists(*resolved, home))
        exit_with_error(std::string(text::kNoSuchFolderBefore) + typed +
                        std::string(text::kNoSuchFolderAfter));
      const bool known = std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
        return same_folder(f, *resolved, home);
      });
      if (!known) folders.push_back(*resolved);
    }
    for (const auto& typed : command.remove) {
      auto resolved = resolve_folder_arg(typed, here);
      if (!resolved) exit_with_error(resolved.error());
      const auto before = folders.size();
      std::erase_if(folders, [&](const std::string& f) { return same_folder(f, *resolved, home); });
      if (folders.size() == before)
        exit_with_error(typed + std::string(text::kNotItsFolder) + short_id(d.id) + "`.");
    }
  }
  send_or_fail(client, d, Json{{"allowedRoots", strings_or_null(folders)}});
  cli_out(folder_summary(resolve_device(client, d.id), computer));
  return kExitOk;
}

int run_device_sessions_command(const Command& command) {
  return limit_list_command(command, "allowedSessions", "Sessions", "all sessions");
}

int run_device_agents_command(const Command& command) {
  return limit_list_command(command, "allowedAgents", "Agents", "any agent");
}

}  // namespace quarlo::cli
