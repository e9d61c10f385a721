#include "auth/device_store.h"

#include <algorithm>

#include "foundation/home.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "foundation/roots.h"

namespace quarlo {
namespace {

constexpr std::string_view kDeviceKeysFile = "device-keys.json";
constexpr std::size_t kMaxLabelChars = 64;

// C0 and C1 controls and DEL: never part of a device's name.
bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

using json::Json;

struct FlagMember {
  PermissionFlag flag;
  bool DevicePermissions::*member;
};

// Every flag with its member, in the order of PermissionFlag.
constexpr std::array<FlagMember, kPermissionFlagCount> kFlags = {{
    {PermissionFlag::kCanCreate, &DevicePermissions::canCreate},
    {PermissionFlag::kCanWriteFiles, &DevicePermissions::canWriteFiles},
    {PermissionFlag::kCanGit, &DevicePermissions::canGit},
    {PermissionFlag::kCanCapture, &DevicePermissions::canCapture},
    {PermissionFlag::kCanKill, &DevicePermissions::canKill},
    {PermissionFlag::kCanPreview, &DevicePermissions::canPreview},
    {PermissionFlag::kCanBrowseFiles, &DevicePermissions::canBrowseFiles},
    {PermissionFlag::kCanReadHistory, &DevicePermissions::canReadHistory},
    {PermissionFlag::kCanPush, &DevicePermissions::canPush},
}};

constexpr std::array<std::string_view, kPermissionFlagCount> kFlagKeys = {
    "canCreate",  "canWriteFiles",  "canGit",         "canCapture", "canKill",
    "canPreview", "canBrowseFiles", "canReadHistory", "canPush",
};

// Only JSON booleans count; anything else keeps the default.
bool bool_member(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::optional<std::vector<std::string>> list_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  return json_string_items(*it);
}

Json list_or_null(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return *list;
}

// The three allow-lists as the views show them: arrays, or null when absent.
void put_allow_lists(Json& o, const DevicePermissions& p) {
  o["allowedSessions"] = list_or_null(p.allowedSessions);
  o["allowedRoots"] = list_or_null(p.allowedRoots);
  o["allowedAgents"] = list_or_null(p.allowedAgents);
}

std::optional<DeviceRecord> record_from_json(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto id = json::json_text_member(e, "id");
  auto key = json::json_text_member(e, "publicKey");
  if (!id || !key) return std::nullopt;
  DeviceRecord r;
  r.id = std::move(*id);
  r.publicKey = std::move(key);
  r.label = json::json_text_member(e, "label").value_or(std::string(kDefaultDeviceLabel));
  r.createdAt = json::json_text_member(e, "createdAt").value_or("");
  r.expiresAt = json::json_text_member(e, "expiresAt");
  r.installId = json::json_text_member(e, "installId");
  r.revoked = bool_member(e, "revoked", false);
  auto& p = r.permissions;
  if (auto role = json::json_text_member(e, "role")) p.role = role_from_text(*role);
  for (std::size_t i = 0; i < kFlags.size(); ++i)
    p.*(kFlags[i].member) = bool_member(e, kFlagKeys[i].data(), true);
  p.allowedSessions = list_member(e, "allowedSessions");
  p.allowedAgents = list_member(e, "allowedAgents");
  if (auto roots = list_member(e, "allowedRoots")) p.allowedRoots = normalize_root_list(*roots);
  return r;
}

// The file form: keys in byte order (the map sorts them), flags other than
// canCreate only when false, optional members only when present.
Json record_to_json(const DeviceRecord& r) {
  Json o = Json::object();
  const auto& p = r.permissions;
  o["id"] = r.id;
  o["label"] = r.label;
  o["createdAt"] = r.createdAt;
  o["publicKey"] = *r.publicKey;
  o["role"] = role_name(p.role);
  o["canCreate"] = p.canCreate;
  for (std::size_t i = 1; i < kFlags.size(); ++i)
    if (!(p.*(kFlags[i].member))) o[std::string(kFlagKeys[i])] = false;
  if (p.allowedSessions) o["allowedSessions"] = *p.allowedSessions;
  if (p.allowedRoots) o["allowedRoots"] = *p.allowedRoots;
  if (p.allowedAgents) o["allowedAgents"] = *p.allowedAgents;
  if (r.expiresAt) o["expiresAt"] = *r.expiresAt;
  if (r.installId) o["installId"] = *r.installId;
  if (r.revoked) o["revoked"] = true;
  return o;
}

}  // namespace

const std::array<RoleInfo, 3> kRoleCatalogue = {{
    {Role::kFull, "Full", "Everything \u2014 type, create and close sessions, edit files, commit."},
    {Role::kOperate, "Operate",
     "Type and answer prompts in sessions that already exist. Cannot create or close sessions, "
     "edit files, commit, or reach the screen."},
    {Role::kView, "View", "Watch and read only \u2014 no input."},
}};

const std::array<PermissionInfo, 8> kPermissionCatalogue = {{
    {"canCreate", "Start new sessions", "Open a new session, not just join one that exists.", true,
     false, false},
    {"canWriteFiles", "Edit files", "Save changes from the file browser.", true, false, false},
    {"canCapture", "See the screen", "Screenshot a window, and watch a running simulator.", true,
     false, false},
    {"canKill", "Close sessions", "End a session, not just leave it.", true, false, false},
    {"canPreview", "Open web preview",
     "Reach a local web server \u2014 any port on this computer.", true, false, false},
    {"canBrowseFiles", "Browse files",
     "Read files and git state. Turning this off also stops editing.", true, true, true},
    {"canReadHistory", "Read history", "The audit log and usage stats.", true, true, true},
    {"canPush", "Receive notifications", "Alerts on this device's lock screen.", true, true, true},
}};

std::string_view role_name(Role role) {
  switch (role) {
    case Role::kFull:
      return "full";
    case Role::kOperate:
      return "operate";
    case Role::kView:
      break;
  }
  return "view";
}

Role role_from_text(std::string_view text) {
  if (text == "full") return Role::kFull;
  if (text == "operate") return Role::kOperate;
  return Role::kView;
}

std::string_view flag_key(PermissionFlag flag) { return kFlagKeys[static_cast<std::size_t>(flag)]; }

bool DevicePermissions::stored(PermissionFlag flag) const {
  return this->*(kFlags[static_cast<std::size_t>(flag)].member);
}

bool DevicePermissions::allows(PermissionFlag flag) const {
  switch (flag) {
    case PermissionFlag::kCanBrowseFiles:
    case PermissionFlag::kCanReadHistory:
    case PermissionFlag::kCanPush:
      return stored(flag);
    default:
      return role == Role::kFull && stored(flag);
  }
}

bool role_grants(Role role, std::string_view key) {
  for (const auto& row : kPermissionCatalogue) {
    if (row.key != key) continue;
    switch (role) {
      case Role::kFull:
        return row.full;
      case Role::kOperate:
        return row.operate;
      case Role::kView:
        return row.view;
    }
  }
  return false;
}

std::string device_keys_path() { return data_file(kDeviceKeysFile); }

DeviceTable load_device_keys() {
  DeviceTable table;
  const std::string path = device_keys_path();
  auto content = read_file(path);
  if (!content) {
    table.damaged = content.error();
    return table;
  }
  if (!*content) return table;
  auto parsed = json::parse_strict(**content);
  if (!parsed) {
    table.damaged = "not valid JSON: " + parsed.error();
    return table;
  }
  if (!parsed->is_array()) {
    table.damaged = "not a JSON array";
    return table;
  }
  for (const auto& element : *parsed) {
    if (auto record = record_from_json(element)) {
      std::string id = record->id;
      table.devices.insert_or_assign(std::move(id), std::move(*record));
    }
  }
  return table;
}

Status save_device_keys(DeviceTable& table) {
  const std::string path = device_keys_path();
  // A failure here shows as the write's failure below.
  (void)make_dirs(parent_path(path), 0700);
  if (table.damaged) {
    auto copy = copy_aside_damaged(path, "devices", *table.damaged);
    if (copy) {
      table.damaged.reset();
    } else if (auto still = read_file(path); !still || *still) {
      // The damaged file is still there and could not be kept: leave it be.
      std::string msg = "devices: not saving over " + path + ": " + copy.error();
      log_err(msg);
      return fail(msg);
    } else {
      table.damaged.reset();  // gone meanwhile: nothing left to keep
    }
  }
  Json array = Json::array();
  for (const auto& [id, record] : table.devices)
    if (record.publicKey) array.push_back(record_to_json(record));
  auto written = write_file_atomic(path, json::dump_pretty(array) + "\n", 0600);
  if (!written) log_err("devices: could not save " + path + ": " + written.error());
  return written;
}

const DeviceRecord* find_device(const DeviceTable& table, std::string_view id) {
  auto it = table.devices.find(std::string(id));
  return it == table.devices.end() ? nullptr : &it->second;
}

DeviceRecord* find_device(DeviceTable& table, std::string_view id) {
  auto it = table.devices.find(std::string(id));
  return it == table.devices.end() ? nullptr : &it->second;
}

std::optional<DeviceRecord> insert_device(DeviceTable& table, const std::string& id,
                                          DeviceRecord record) {
  std::optional<DeviceRecord> previous;
  auto it = table.devices.find(id);
  if (it != table.devices.end()) {
    previous = std::move(it->second);
    it->second = std::move(record);
  } else {
    table.devices.emplace(id, std::move(record));
  }
  return previous;
}

RegisterOutcome register_device(DeviceTable& table, DeviceRecord record) {
  if (record.installId) {
    for (const auto& [id, existing] : table.devices)
      if (!existing.revoked && existing.installId == record.installId)
        return DeviceExisting{existing.id, existing.label};
  }
  std::string id = record.id;
  insert_device(table, id, std::move(record));
  // A failed save is logged by save_device_keys; the record stays in memory.
  (void)save_device_keys(table);
  return DeviceRegistered{};
}

Json device_view_json(const DeviceRecord& record) {
  const auto& p = record.permissions;
  Json o = Json::object();
  o["id"] = record.id;
  o["label"] = record.label;
  o["type"] = "signing";
  o["createdAt"] = record.createdAt;
  o["role"] = role_name(p.role);
  for (std::size_t i = 0; i < kFlags.size(); ++i)
    o[std::string(kFlagKeys[i])] = p.allows(kFlags[i].flag);
  put_allow_lists(o, p);
  if (record.revoked) o["revoked"] = true;
  return o;
}

Json list_devices_sorted(const DeviceTable& table) {
  std::vector<const DeviceRecord*> records;
  records.reserve(table.devices.size());
  for (const auto& [id, record] : table.devices) records.push_back(&record);
  std::sort(records.begin(), records.end(),
            [](const DeviceRecord* a, const DeviceRecord* b) { return a->id < b->id; });
  Json out = Json::array();
  for (const auto* r : records) out.push_back(device_view_json(*r));
  return out;
}

Json device_permissions_json(const DeviceRecord& record) {
  const auto& p = record.permissions;
  Json o = Json::object();
  o["role"] = role_name(p.role);
  for (std::size_t i = 0; i < kFlags.size(); ++i)
    o[std::string(kFlagKeys[i])] = p.stored(kFlags[i].flag);
  put_allow_lists(o, p);
  return o;
}

std::optional<std::string> validate_device_label(std::string_view text) {
  auto trimmed = trim_space(text);
  auto chars = utf8_code_points(trimmed);
  if (!chars || chars->empty() || chars->size() > kMaxLabelChars) return std::nullopt;
  for (char32_t c : *chars)
    if (is_control_char(c)) return std::nullopt;
  return std::string(trimmed);
}

std::string clean_device_label(std::string_view text) {
  std::u32string kept;
  if (auto chars = utf8_code_points(text)) {
    for (char32_t c : *chars)
      if (!is_control_char(c)) kept.push_back(c);
  }
  std::string joined;
  for (char32_t c : kept) append_utf8(joined, c);
  auto trimmed = utf8_code_points(trim_space(joined)).value_or(std::u32string());
  if (trimmed.size() > kMaxLabelChars) trimmed.resize(kMaxLabelChars);
  std::string out;
  for (char32_t c : trimmed) append_utf8(out, c);
  out = std::string(trim_space(out));
  return out.empty() ? std::string(kDefaultDeviceLabel) : out;
}

bool list_allows(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  if (!list) return true;
  return std::find(list->begin(), list->end(), item) != list->end();
}

std::vector<std::string> json_string_items(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace quarlo
