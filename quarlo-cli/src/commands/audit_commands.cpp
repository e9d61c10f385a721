// `audit` (`audit days`), `audit show` and `audit delete`, through the
// daemon's audit routes; and the texts the full-screen view shares.
#include "commands/audit_commands.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/cli_output.h"
#include "app/cli_text.h"
#include "commands/commands.h"
#include "commands/device_commands.h"
#include "lib/char_width.h"
#include "lib/civil_days.h"
#include "lib/json_record.h"
#include "lib/lower_case.h"
#include "lib/session_id.h"
#include "lib/text_fit.h"
#include "lib/utf8.h"

namespace quarlo::cli {
namespace {

using json::Json;

struct KindLabel {
  std::string_view kind;
  std::string_view label;
};

constexpr std::array<KindLabel, 34> kKindLabels = {{
    {"session-create", "Session created"},
    {"session-kill", "Session killed"},
    {"session-rename", "Session renamed"},
    {"stdin", "Input"},
    {"reply", "Reply"},
    {"fs-write", "File written"},
    {"fs-delete", "File deleted"},
    {"fs-upload", "File uploaded"},
    {"fs-download", "File downloaded"},
    {"git-commit", "Git commit"},
    {"git-discard", "Git discard"},
    {"feedback", "Feedback"},
    {"auth-unlock", "Auth unlock"},
    {"session-end", "Session ended"},
    {"device-rotate", "Device key replaced"},
    {"device-pair", "Device paired"},
    {"device-revoke", "Device removed"},
    {"device-block", "Device blocked"},
    {"device-unblock", "Device unblocked"},
    {"device-rename", "Device renamed"},
    {"device-role", "Role changed"},
    {"device-permissions", "Permissions changed"},
    {"config-change", "Settings changed"},
    {"cloud-link", "Signed in to cloud"},
    {"cloud-unlink", "Signed out of cloud"},
    {"token-rotate", "Access key replaced"},
    {"audit-delete", "Log day deleted"},
    {"audit-prune", "Old log days removed"},
    {"audit-on", "Recording on"},
    {"audit-off", "Recording off"},
    {"key-reset", "Encryption key replaced"},
    {"auth-failed", "Sign-in failed"},
    {"auth-lockout", "Locked out"},
    {"refused", "Not allowed"},
}};

// Detail members that only repeat who acted, or hold a secret's trace.
constexpr std::array<std::string_view, 4> kHiddenDetail = {"actor", "role", "token", "admin"};

constexpr std::string_view kBadDay = "That date could not be read — use YYYY-MM-DD.";
constexpr std::string_view kNotASessionId = "That is not a session id — see `quarlo session list`.";
constexpr std::string_view kNoHistory =
    "No audit history. Actions get recorded once devices use sessions. Toggle it under Config.";
constexpr std::string_view kRecordingOff =
    "Audit logging is turned off in Config. New actions will not be recorded.";
constexpr std::string_view kNoQuestionAsked =
    "nothing changed — to do this without a question, add `--yes`";

std::string string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Scalar values [from, from + n) of the text.
std::string scalars_between(std::string_view text, std::size_t from, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  std::size_t index = 0;
  while (i < text.size() && index < from + n) {
    const std::size_t at = i;
    (void)utf8_decode_at(text, i);
    if (index++ >= from) out.append(text.substr(at, i - at));
  }
  return out;
}

std::string detail_value(const Json& value) {
  if (value.is_null()) return "—";
  if (value.is_string()) return without_controls(value.get<std::string>());
  return without_controls(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string who_text(std::string_view actor, const std::vector<DeviceView>& devices) {
  if (actor == "token") return "This computer";
  if (actor == "session" || actor == "tmux") return "—";
  if (actor == "unauthenticated") return "Unknown";
  for (const auto& d : devices)
    if (d.id == actor) return device_display_name(d);
  return "Removed device " + first_scalars(actor, 8);
}

bool passes(const Json& entry, const std::string& line, const AuditFilters& filters) {
  const std::string kind = string_member(entry, "kind");
  if (filters.action) {
    const std::string action = lower_case(trim_space(*filters.action));
    if (!action.empty() && action != kind &&
        lower_case(audit_kind_label(kind)).find(action) == std::string::npos)
      return false;
  }
  if (filters.session && !filters.session->empty()) {
    const auto it = entry.find("session");
    if (it == entry.end() || !it->is_string() || it->get<std::string>() != *filters.session)
      return false;
  }
  if (filters.search) {
    const std::string search = lower_case(trim_space(*filters.search));
    if (!search.empty() && lower_case(line).find(search) == std::string::npos) return false;
  }
  return true;
}

CliAdminClient audit_client(const Command& command) {
  return new_cli_admin_client(resolve_port(command.port));
}

std::vector<std::string> days_or_fail(CliAdminClient& client) {
  auto days = client.get_audit_days();
  if (!days) exit_with_error(audit_error_text(days.error()));
  return *days;
}

void ask_before_deleting(std::string_view day) {
  if (!::isatty(STDIN_FILENO)) exit_with_error(kNoQuestionAsked);
  cli_err("Delete audit log for " + std::string(day) + "? This cannot be undone. [y/N] ");
  const std::string answer = lower_case(trim_space(read_input_line().value_or("")));
  if (answer != "y" && answer != "yes") {
    cli_out("Nothing was deleted.\n");
    exit_now(kExitOk);
  }
}

}  // namespace

std::string_view audit_kind_label(std::string_view kind) {
  for (const auto& row : kKindLabels)
    if (row.kind == kind) return row.label;
  return kind;
}

std::string audit_error_text(AdminError error) {
  if (error == AdminError::kRejected) return std::string(kBadDay);
  return admin_failure_text(error);
}

std::string audit_days_text(const std::vector<std::string>& days) {
  if (days.empty()) return std::string(kNoHistory);
  std::string out;
  for (std::size_t i = 0; i < days.size(); ++i)
    out += days[i] + (i == 0 ? " · latest" : "") + "\n";
  return out + "\nShow one: quarlo audit show <day>";
}

std::string audit_entry_line(const Json& entry, const std::vector<DeviceView>& devices,
                             AuditColumns columns) {
  const std::string ts = string_member(entry, "ts");
  const std::string time = scalar_count(ts) >= 19 ? scalars_between(ts, 11, 8) : ts;
  auto cell = [](std::string_view text, std::size_t width, std::size_t most) {
    return pad_right(fit_width(text, most), width);
  };
  std::string line =
      time + "  " + cell(audit_kind_label(string_member(entry, "kind")), columns.kind, kAuditKindMost) +
      "  " + cell(who_text(string_member(entry, "actor"), devices), columns.who, kAuditWhoMost);
  if (entry.is_object()) {
    if (auto it = entry.find("session"); it != entry.end() && it->is_string())
      line += "  " + it->get<std::string>();
    if (auto it = entry.find("detail"); it != entry.end() && it->is_object()) {
      std::string details;
      for (auto member = it->begin(); member != it->end(); ++member) {
        if (std::find(kHiddenDetail.begin(), kHiddenDetail.end(), member.key()) !=
            kHiddenDetail.end())
          continue;
        if (!details.empty()) details += " · ";
        details += member.key() + "=" + detail_value(member.value());
      }
      if (!details.empty()) line += "  " + details;
    }
  }
  return std::string(trim_space_end(line));
}

std::string audit_integrity_text(std::uint64_t missing, std::uint64_t unreadable,
                                 std::uint64_t repeated) {
  std::vector<std::string> parts;
  if (missing > 0)
    parts.push_back(std::to_string(missing) + (missing == 1 ? " entry is" : " entries are") +
                    " missing");
  if (unreadable > 0) parts.push_back(std::to_string(unreadable) + " could not be verified");
  if (repeated > 0)
    parts.push_back(std::to_string(repeated) + (repeated == 1 ? " appears" : " appear") + " twice");
  if (parts.empty()) return {};
  std::string out = "Warning: this day's log was changed outside the app — ";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ", ") + parts[i];
  return out + ".\n\n";
}

std::string audit_recording_notice(CliAdminClient& client) {
  auto reply = client.admin_get("/admin/config");
  if (!reply || parse_config_reply(*reply).audit) return {};
  return std::string(kRecordingOff) + "\n\n";
}

std::string audit_day_text(std::string_view day, const Json& reply,
                           const std::vector<DeviceView>& devices, const AuditFilters& filters) {
  static const Json kNone = Json::array();
  const Json* entries = &kNone;
  if (reply.is_object()) {
    if (auto it = reply.find("entries"); it != reply.end() && it->is_array()) entries = &*it;
  }
  const Json integrity =
      reply.is_object() && reply.contains("integrity") ? reply["integrity"] : Json::object();
  std::string out = audit_integrity_text(json_u64(integrity, "missing"),
                                         json_u64(integrity, "unreadable"),
                                         json_u64(integrity, "repeated"));
  // One width per column for the whole day, so every line's columns line up
  // whatever the filters leave.
  AuditColumns columns;
  for (const auto& entry : *entries) {
    columns.kind = std::max(columns.kind, text_width(audit_kind_label(string_member(entry, "kind"))));
    columns.who = std::max(columns.who, text_width(who_text(string_member(entry, "actor"), devices)));
  }
  columns.kind = std::min(columns.kind, kAuditKindMost);
  columns.who = std::min(columns.who, kAuditWhoMost);
  std::vector<std::string> lines;
  for (const auto& entry : *entries) {
    std::string line = audit_entry_line(entry, devices, columns);
    if (passes(entry, line, filters)) lines.push_back(std::move(line));
  }
  if (lines.empty()) {
    if (entries->empty())
      return out + "No entries this day — nothing was recorded on " + std::string(day) + ".";
    return out + "No matching entries. Try adjusting the filters.";
  }
  out += "Audit trail · " + std::string(day) + " (UTC) · " + std::to_string(lines.size()) + " / " +
         std::to_string(entries->size()) + "\n";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  return out;
}

int run_audit_days_command(const Command& command) {
  auto client = audit_client(command);
  const auto days = days_or_fail(client);
  cli_out(audit_recording_notice(client) + audit_days_text(days) + "\n");
  return kExitOk;
}

int run_audit_show_command(const Command& command) {
  if (command.session && !is_valid_session_id(*command.session)) exit_with_error(kNotASessionId);
  auto client = audit_client(command);
  std::string day;
  if (command.day) {
    day = *command.day;
  } else {
    const auto days = days_or_fail(client);
    if (days.empty()) {
      cli_out(audit_days_text(days) + "\n");
      return kExitOk;
    }
    day = days.front();
  }
  if (!is_calendar_day(day)) exit_with_error(kBadDay);
  auto reply = client.get_audit_day(day, command.session, command.limit);
  if (!reply) exit_with_error(audit_error_text(reply.error()));
  const auto devices = client.get_devices().value_or(std::vector<DeviceView>{});
  std::string out = audit_recording_notice(client) +
                    audit_day_text(day, *reply, devices, {command.action, command.session, command.search});
  // The texts for no lines end without a line break; a shell prompt would
  // follow on the same line.
  if (!out.ends_with('\n')) out += '\n';
  cli_out(out);
  return kExitOk;
}

int run_audit_delete_command(const Command& command) {
  const std::string day = command.day.value_or("");
  if (!is_calendar_day(day)) exit_with_error(kBadDay);
  if (!command.yes) ask_before_deleting(day);
  auto client = audit_client(command);
  auto r = client.admin_request("DELETE", "/admin/audit/" + day);
  if (!r) exit_with_error(audit_error_text(r.error()));
  // {"ok":false}: there was no log for that day, so nothing was deleted.
  const auto ok = r->is_object() ? r->find("ok") : r->end();
  if (ok != r->end() && ok->is_boolean() && !ok->get<bool>()) {
    cli_out("There was no audit log for " + day + " — nothing was deleted.\n");
    return kExitOk;
  }
  cli_out("Deleted the audit log for " + day + ".\n");
  return kExitOk;
}

}  // namespace quarlo::cli
