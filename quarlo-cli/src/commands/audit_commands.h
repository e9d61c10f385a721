// `audit` and `config`: the daemon's sealed audit log read by day, and the
// two settings the command line may change (host label, audit recording).
// The full-screen view shows the same texts and runs `audit show` as a
// child.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/admin_client.h"

namespace quarlo::cli {

// What GET /admin/config says, as the commands read it.
struct ConfigView {
  std::optional<std::string> hostLabel;  // only a text that is not blank
  bool audit = true;                     // off only for JSON false
  std::vector<std::string> allowedRoots;
  std::vector<std::string> locked;  // setting keys an administrator policy fixed
};

ConfigView parse_config_reply(const nlohmann::json& reply);
// GET /admin/config; a failure ends the command with its text.
ConfigView get_config(CliAdminClient& client);
// Refused before sending when `key` is locked; then PUT /admin/config and
// "Config saved". A failure ends the command.
void config_put(CliAdminClient& client, std::string_view key, const nlohmann::json& body);

// "  (set by your administrator)" when `locked` holds the key, else "".
std::string locked_suffix(const std::vector<std::string>& locked, std::string_view key);
// One "  <folder>\n" line per folder, or the one line for no limit.
std::string folders_lines(const std::vector<std::string>& folders);
// The settings as `config show` prints them (no final line break).
std::string config_text(const ConfigView& config);
// A host label's problem, checked before any request; nothing when fine.
std::optional<std::string> host_label_problem(std::string_view trimmed);

// The label of an audit kind ("fs-write" is "File written"); an unknown
// kind is its own label.
std::string_view audit_kind_label(std::string_view kind);
// Rejected is about the day's form; every other kind its usual text.
std::string audit_error_text(AdminError error);
// The day list, or the no-history text (no final line break).
std::string audit_days_text(const std::vector<std::string>& days);
// How wide the label and who columns are padded (in terminal columns). A
// text is cut with "…" only past kAuditKindMost or kAuditWhoMost columns.
struct AuditColumns {
  std::size_t kind = 16;
  std::size_t who = 16;
};
inline constexpr std::size_t kAuditKindMost = 24;
inline constexpr std::size_t kAuditWhoMost = 28;
// One entry: time, label, who, session and details, trailing blanks removed.
std::string audit_entry_line(const nlohmann::json& entry, const std::vector<DeviceView>& devices,
                             AuditColumns columns = {});
// "Warning: this day's log was changed …" and its blank line, or "" when
// every count is 0.
std::string audit_integrity_text(std::uint64_t missing, std::uint64_t unreadable,
                                 std::uint64_t repeated);
// The recording-off notice and its blank line when the daemon says audit is
// off; "" otherwise, and when it cannot be asked.
std::string audit_recording_notice(CliAdminClient& client);

struct AuditFilters {
  std::optional<std::string> action;
  std::optional<std::string> session;
  std::optional<std::string> search;
};
// `audit show`'s output for one day's reply (lines newest first).
std::string audit_day_text(std::string_view day, const nlohmann::json& reply,
                           const std::vector<DeviceView>& devices, const AuditFilters& filters);

}  // namespace quarlo::cli
