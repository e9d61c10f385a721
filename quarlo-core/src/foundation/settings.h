// Settings: `config.json` in the data directory and one QUARLO_ variable
// per setting in the daemon's own environment, kept in step. Features read
// only their variable; the file is the persistent copy. At start the file is
// exported into the environment for every variable nobody set; afterwards
// only the administrator policy (right after the export) and the settings
// update change the variables, always through the environment overlay.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/reply.h"
#include "lib/json_record.h"
#include "lib/result.h"
#include "lib/wakeup.h"

namespace quarlo {

struct SettingKey {
  std::string_view key;       // in config.json
  std::string_view variable;  // in the environment
};

// The order is the order in which the start-up export walks it.
inline constexpr std::array<SettingKey, 13> kSettingsTable{{
    {"hostLabel", "QUARLO_HOST_LABEL"},
    {"allowWrite", "QUARLO_ALLOW_WRITE"},
    {"allowScreenCapture", "QUARLO_ALLOW_SCREENCAP"},
    {"previewPorts", "QUARLO_PREVIEW_PORTS"},
    {"audit", "QUARLO_AUDIT"},
    {"allowedRoots", "QUARLO_ALLOWED_ROOTS"},
    {"relayPlaintext", "QUARLO_RELAY_PLAINTEXT"},
    {"restoreAgents", "QUARLO_RESTORE_AGENTS"},
    {"uploadMaxAgeDays", "QUARLO_UPLOAD_MAX_AGE_DAYS"},
    {"keepAwake", "QUARLO_KEEP_AWAKE"},
    {"keepAwakeMode", "QUARLO_KEEP_AWAKE_MODE"},
    {"keepAwakeHoldMinutes", "QUARLO_KEEP_AWAKE_HOLD_MINUTES"},
    {"usageReport", "QUARLO_USAGE_REPORT"},
}};

// The variable of a settings key; nothing for keys outside the table.
std::optional<std::string_view> setting_variable(std::string_view key);

// The text a setting's variable takes for a JSON value, or nothing when the
// variable must be unset: booleans "1"/"0", numbers as JSON writes them,
// strings trimmed (nothing when blank), arrays of the usable strings and
// numbers joined with ","; null and objects nothing. A text holding a NUL
// byte cannot live in an environment and counts as unusable.
std::optional<std::string> setting_value_to_env(const json::Json& value);

// A boolean for the view: the file's JSON boolean, else the variable
// (trimmed "1", "on", "yes" or "true" is true, any other text false), else
// the default.
bool bool_setting(const json::Json& file, std::string_view key, std::string_view variable,
                  bool fallback);

// The eleven-member view the admin client sees (never `restoreAgents` or
// `uploadMaxAgeDays`), members in key order. Reads the file on every call
// and takes no lock.
json::Json settings_json();

// Checks the values of a patch, in a fixed order, each only when present:
// allowedRoots, relayPlaintext, keepAwake, keepAwakeMode,
// keepAwakeHoldMinutes, usageReport. The first failure is a 400 with
// "invalid config" and one {field, message}.
std::optional<ErrorReply> validate_settings_patch(const json::Json& patch);

// What is stored for a key: the strings of an `allowedRoots` array trimmed,
// everything else as sent.
json::Json normalize_setting_value(std::string_view key, const json::Json& value);

// For each member of `after` whose value differs from `before` (missing
// counts as null): {from, to}. Members only in `before` are not reported.
json::Json json_object_changes(const json::Json& before, const json::Json& after);

// The daemon's first step: sets the variable of every table row that
// nobody set (an empty value counts as set) from the file; the names it
// set, in table order. The caller says which ("config.json applied: ").
std::vector<std::string> export_config_to_env();

// Applies a validated patch under the settings lock: writes config.json,
// then sets or clears the variables of the patch's keys, wakes the
// keep-awake controller when a keepAwake key is in the patch, and records a
// forced `config-change` entry when the view changed. Returns the view
// after. The file is written first: when that fails nothing changes (a
// change that would vanish at the next start is no change) and the error
// is "could not save config.json: <reason>".
Result<json::Json> update_settings(const json::Json& patch, std::string_view actor,
                                   std::string_view role, Wakeup* keep_awake_wake);

// Writes `remote` into config.json for the command line; refuses a file
// that is there but damaged.
Status set_remote_switch(bool on);

// The `relayPlaintext` setting, read from QUARLO_RELAY_PLAINTEXT at every
// call so that a change through /admin/config holds from the next request:
// false (plaintext relaying allowed) only for "allow" in any letter case,
// blanks around it ignored; unset or anything else refuses.
bool refuse_plaintext_relay();

}  // namespace quarlo
