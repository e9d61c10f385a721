#include "foundation/settings.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>

#include "foundation/audit.h"
#include "foundation/audit_upkeep.h"
#include "foundation/home.h"
#include "foundation/keep_awake.h"
#include "lib/numbers.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "foundation/reach.h"
#include "foundation/roots.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kInvalidConfig = "invalid config";
constexpr std::string_view kRootsShapeMessage =
    "must be an array of absolute paths, without commas or newlines";

// Serialises every update: the file's read-modify-write and the matching
// variable changes happen as one.
std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name) {
  auto v = env_get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// config.json as an object for the view: missing, unreadable, not JSON or
// not an object all read as empty.
Json file_object_or_empty() {
  auto bytes = read_file(config_json_path());
  if (!bytes || !*bytes) return Json::object();
  auto parsed = load_config_json(**bytes);
  if (!parsed) return Json::object();
  return std::move(*parsed);
}

std::optional<std::string> usable_text(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  auto t = trim_space(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

ErrorReply invalid_config(std::string_view field, std::string message) {
  ErrorReply r = error_reply(400, kInvalidConfig);
  r.body["fields"] = Json::array({Json{{"field", field}, {"message", std::move(message)}}});
  return r;
}

bool trimmed_is_one_of(const Json& v, std::initializer_list<std::string_view> words) {
  if (!v.is_string()) return false;
  auto t = trim_space(v.get_ref<const std::string&>());
  for (auto w : words)
    if (t == w) return true;
  return false;
}

std::optional<ErrorReply> check_allowed_roots(const Json& v) {
  if (!v.is_array()) return invalid_config("allowedRoots", std::string(kRootsShapeMessage));
  for (const Json& e : v) {
    if (!e.is_string()) return invalid_config("allowedRoots", std::string(kRootsShapeMessage));
    const auto& s = e.get_ref<const std::string&>();
    if (s.empty() || trim_space(s).empty() || s.size() > kMaxRootTextBytes ||
        s.find_first_of(",\n\r") != std::string::npos)
      return invalid_config("allowedRoots", std::string(kRootsShapeMessage));
    if (!is_root_path_text(s))
      return invalid_config("allowedRoots", "\"" + s + "\" must be an absolute path (or ~/...)");
  }
  return std::nullopt;
}

bool is_whole_minutes(const Json& v) {
  // Only an integer literal: 30.0 and 3e1 are floats to the parser.
  if (!v.is_number_integer()) return false;
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return false;
  auto n = v.get<std::uint64_t>();
  return n >= kMinHoldMinutes && n <= kMaxHoldMinutes;
}

Json preview_ports_view(const Json& file) {
  Json out = Json::array();
  auto it = file.find("previewPorts");
  if (it != file.end() && it->is_array()) {
    for (const Json& e : *it) {
      if (e.is_number_unsigned() || (e.is_number_integer() && e.get<std::int64_t>() >= 0))
        out.push_back(e.get<std::uint64_t>());
    }
    return out;
  }
  auto var = env_text("QUARLO_PREVIEW_PORTS");
  if (!var) return out;
  std::string_view rest = *var;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = trim_space(rest.substr(0, comma));
    if (!piece.empty()) {
      if (auto n = parse_unsigned<std::uint64_t>(piece)) out.push_back(*n);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Json host_label_view(const Json& file) {
  auto it = file.find("hostLabel");
  if (it != file.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (trim_space(s).empty()) return nullptr;
    return s;
  }
  auto var = env_text("QUARLO_HOST_LABEL");
  if (!var || trim_space(*var).empty()) return nullptr;
  return *var;
}

std::string relay_plaintext_view() { return refuse_plaintext_relay() ? "refuse" : "allow"; }

// The error names the reason only: the file is named by the caller.
Status save_config_file(const Json& object) {
  const std::string path = config_json_path();
  auto made = ensure_data_dir();
  Status saved = made ? write_file_through_links(path, write_json_pretty(object), 0600) : made;
  if (saved) return saved;
  std::string why = saved.error();
  // The writer's text names the file (or the link's target) before a colon.
  if (auto colon = why.rfind(": "); colon != std::string::npos && why.front() == '/')
    why.erase(0, colon + 2);
  return fail(std::move(why));
}

}  // namespace

std::optional<std::string_view> setting_variable(std::string_view key) {
  for (const auto& row : kSettingsTable)
    if (row.key == key) return row.variable;
  return std::nullopt;
}

std::optional<std::string> setting_value_to_env(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return json::dump(value);
    case Json::value_t::string:
      return usable_text(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string joined;
      bool any = false;
      for (const Json& e : value) {
        std::optional<std::string> piece;
        if (e.is_string())
          piece = usable_text(e.get_ref<const std::string&>());
        else if (e.is_number())
          piece = json::dump(e);
        if (!piece) continue;
        if (any) joined += ',';
        joined += *piece;
        any = true;
      }
      if (!any) return std::nullopt;
      return joined;
    }
    default:
      return std::nullopt;
  }
}

bool bool_setting(const Json& file, std::string_view key, std::string_view variable,
                  bool fallback) {
  if (file.is_object()) {
    auto it = file.find(key);
    if (it != file.end() && it->is_boolean()) return it->get<bool>();
  }
  auto var = env_text(variable);
  if (!var) return fallback;
  auto t = trim_space(*var);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

Json settings_json() {
  Json file = file_object_or_empty();
  Json view = Json::object();
  view["hostLabel"] = host_label_view(file);
  view["allowWrite"] = bool_setting(file, "allowWrite", "QUARLO_ALLOW_WRITE", true);
  view["allowScreenCapture"] =
      bool_setting(file, "allowScreenCapture", "QUARLO_ALLOW_SCREENCAP", false);
  view["audit"] = bool_setting(file, "audit", "QUARLO_AUDIT", true);
  view["usageReport"] = bool_setting(file, "usageReport", "QUARLO_USAGE_REPORT", true);
  view["previewPorts"] = preview_ports_view(file);
  Json roots = Json::array();
  for (const auto& r : allowed_roots_from_env()) roots.push_back(r);
  view["allowedRoots"] = std::move(roots);
  view["relayPlaintext"] = relay_plaintext_view();
  view["keepAwake"] = keep_awake_setting_text(keep_awake_setting());
  view["keepAwakeMode"] = keep_awake_mode_text(keep_awake_mode());
  view["keepAwakeHoldMinutes"] = keep_awake_hold_minutes();
  return view;
}

std::optional<ErrorReply> validate_settings_patch(const Json& patch) {
  if (!patch.is_object()) return std::nullopt;
  if (auto it = patch.find("allowedRoots"); it != patch.end()) {
    if (auto r = check_allowed_roots(*it)) return r;
  }
  if (auto it = patch.find("relayPlaintext"); it != patch.end()) {
    bool ok = it->is_string() && (*it == "allow" || *it == "refuse");
    if (!ok) return invalid_config("relayPlaintext", "must be allow or refuse");
  }
  if (auto it = patch.find("keepAwake"); it != patch.end()) {
    if (!trimmed_is_one_of(*it, {"on", "off", "on-ac-only"}))
      return invalid_config("keepAwake", "must be on, off or on-ac-only");
  }
  if (auto it = patch.find("keepAwakeMode"); it != patch.end()) {
    if (!trimmed_is_one_of(*it, {"activity", "always"}))
      return invalid_config("keepAwakeMode", "must be activity or always");
  }
  if (auto it = patch.find("keepAwakeHoldMinutes"); it != patch.end()) {
    if (!is_whole_minutes(*it))
      return invalid_config("keepAwakeHoldMinutes",
                            "must be a whole number of minutes from " +
                                std::to_string(kMinHoldMinutes) + " to " +
                                std::to_string(kMaxHoldMinutes));
  }
  if (auto it = patch.find("usageReport"); it != patch.end()) {
    if (!it->is_boolean()) return invalid_config("usageReport", "must be true or false");
  }
  return std::nullopt;
}

Json normalize_setting_value(std::string_view key, const Json& value) {
  if (key != "allowedRoots" || !value.is_array()) return value;
  Json out = Json::array();
  for (const Json& e : value) {
    if (e.is_string())
      out.push_back(std::string(trim_space(e.get_ref<const std::string&>())));
    else
      out.push_back(e);
  }
  return out;
}

Json json_object_changes(const Json& before, const Json& after) {
  Json changes = Json::object();
  if (!after.is_object()) return changes;
  for (auto it = after.begin(); it != after.end(); ++it) {
    Json old = nullptr;
    if (before.is_object()) {
      auto b = before.find(it.key());
      if (b != before.end()) old = *b;
    }
    if (!json::same_value(old, it.value())) changes[it.key()] = Json{{"from", old}, {"to", it.value()}};
  }
  return changes;
}

std::vector<std::string> export_config_to_env() {
  std::vector<std::string> applied;
  auto bytes = read_file(config_json_path());
  if (!bytes || !*bytes) return applied;
  auto parsed = json::parse_strict(**bytes);
  if (!parsed) {
    log_err("config.json is not valid JSON; ignoring it");
    return applied;
  }
  if (!parsed->is_object()) return applied;
  for (const auto& row : kSettingsTable) {
    if (env_get(row.variable)) continue;  // whoever started us wins, even with ""
    auto it = parsed->find(row.key);
    if (it == parsed->end()) continue;
    auto text = setting_value_to_env(*it);
    if (!text) continue;
    env_set(row.variable, *text);
    applied.emplace_back(row.variable);
  }
  return applied;
}

namespace {

// Held around every read-modify-write of config.json: the daemon's settings
// update and `quarlo remote on|off` (another process) would otherwise lose
// each other's change. Readers take no lock, since writes are renames. The
// lock file is never removed (removing it would let two writers hold locks
// on different files).
class ConfigFileLock {
 public:
  ConfigFileLock() {
    fd_.reset(::open(data_file("config.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) return;  // no data folder yet: nothing else can be writing
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<Json> update_settings(const Json& patch, std::string_view actor, std::string_view role,
                             Wakeup* keep_awake_wake) {
  std::lock_guard lock(settings_mutex());
  ConfigFileLock file_lock;
  Json before = settings_json();

  std::string path = config_json_path();
  Json file = Json::object();
  auto bytes = read_file(path);
  if (!bytes) {
    // There but unreadable: whatever it holds is about to be replaced.
    (void)copy_aside_damaged(path, "config", bytes.error());
  } else if (*bytes) {
    auto parsed = load_config_json(**bytes);
    if (parsed)
      file = std::move(*parsed);
    else
      (void)copy_aside_damaged(path, "config", parsed.error());
  }

  bool wake = false;
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it)
      file[it.key()] = normalize_setting_value(it.key(), it.value());
  }
  // Written first: a change the file does not hold would vanish at the next
  // start, so when the write fails the variables stay as they were.
  if (auto saved = save_config_file(file); !saved) {
    log_err("config: could not save config.json: " + saved.error());
    return fail("could not save config.json: " + saved.error());
  }

  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.key().rfind("keepAwake", 0) == 0) wake = true;
      auto variable = setting_variable(it.key());
      if (!variable) continue;  // `remote` and the like live only in the file
      if (auto text = setting_value_to_env(it.value()))
        env_set(*variable, *text);
      else
        env_unset(*variable);
    }
  }
  if (wake && keep_awake_wake) keep_awake_wake->notify();

  Json after = settings_json();
  Json changes = json_object_changes(before, after);
  if (!changes.empty()) {
    AuditEntry entry;
    entry.ts = now_iso8601();
    entry.actor = std::string(actor);
    entry.role = std::string(role);
    entry.kind = AuditKind::kConfigChange;
    entry.detail = Json{{"changes", std::move(changes)}};
    // Forced: switching the audit log off is itself recorded.
    append_audit_entry(std::move(entry), true);
    sync_audit_recording_state("config");
  }
  return after;
}

Status set_remote_switch(bool on) {
  (void)ensure_data_dir();
  ConfigFileLock file_lock;
  std::string path = config_json_path();
  Json file = Json::object();
  auto bytes = read_file(path);
  if (bytes && *bytes) {
    auto parsed = load_config_json(**bytes);
    if (!parsed) return fail("the settings file is damaged; fix or remove it first");
    file = std::move(*parsed);
  }
  file["remote"] = on;
  if (auto made = ensure_data_dir(); !made) return fail(made.error());
  return write_file_through_links(path, write_json_pretty(file), 0600);
}

bool refuse_plaintext_relay() {
  auto var = env_get("QUARLO_RELAY_PLAINTEXT");
  if (!var || !is_valid_utf8(*var)) return true;
  std::string_view t = trim_space(*var);
  constexpr std::string_view kAllow = "allow";
  if (t.size() != kAllow.size()) return true;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAllow[i]) return true;
  }
  return false;
}

}  // namespace quarlo
