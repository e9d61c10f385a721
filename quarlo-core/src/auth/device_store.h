// The daemon's table of paired devices, kept in device-keys.json.
//
// Each device signs its requests with a key pair whose public half is in its
// record (credentials.h checks the signatures); the record also holds the
// device's role, permission flags and allow-lists. One mutex guards the whole
// table; every function below that takes a DeviceTable runs with it held, so
// the file always reflects one consistent state of the map.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

// Ordered from the most to the least trusted.
enum class Role { kFull, kOperate, kView };
std::string_view role_name(Role role);
// "full" and "operate" by name; any other text is `view`.
Role role_from_text(std::string_view text);

enum class PermissionFlag {
  kCanCreate,
  kCanWriteFiles,
  kCanGit,
  kCanCapture,
  kCanKill,
  kCanPreview,
  kCanBrowseFiles,
  kCanReadHistory,
  kCanPush,
};
inline constexpr std::size_t kPermissionFlagCount = 9;
// The JSON key of a flag ("canCreate", ...).
std::string_view flag_key(PermissionFlag flag);

struct DevicePermissions {
  Role role = Role::kFull;
  bool canCreate = true;
  bool canWriteFiles = true;
  bool canGit = true;
  bool canCapture = true;
  bool canKill = true;
  bool canPreview = true;
  bool canBrowseFiles = true;
  bool canReadHistory = true;
  bool canPush = true;
  // Absent: unrestricted. Present, even empty: only its members.
  std::optional<std::vector<std::string>> allowedSessions;
  std::optional<std::vector<std::string>> allowedRoots;
  std::optional<std::vector<std::string>> allowedAgents;

  // The flag as stored.
  bool stored(PermissionFlag flag) const;
  // The flag as it takes effect: creating, writing, git, capture, kill and
  // preview need the `full` role; browsing, history and push any role.
  bool allows(PermissionFlag flag) const;

  bool operator==(const DevicePermissions&) const = default;
};

// The name of a device that was given none.
inline constexpr std::string_view kDefaultDeviceLabel = "device";

struct DeviceRecord {
  std::string id;
  std::string label = std::string(kDefaultDeviceLabel);
  std::string createdAt;                 // UTC time text
  std::optional<std::string> publicKey;  // standard Base64 of the Ed25519 key
  DevicePermissions permissions;
  std::optional<std::string> expiresAt;  // UTC time text: the pairing's end
  std::optional<std::string> installId;  // the phone app's installation id
  bool revoked = false;

  bool operator==(const DeviceRecord&) const = default;
};

// One row of the role catalogue shown to people choosing a device's role,
// in display order.
struct RoleInfo {
  Role role;
  std::string_view label;
  std::string_view hint;
};
extern const std::array<RoleInfo, 3> kRoleCatalogue;

// One row of the permission catalogue shown to people choosing a device's
// rights, in display order. `canGit` has no row.
struct PermissionInfo {
  std::string_view key;
  std::string_view title;
  std::string_view description;
  bool full, operate, view;  // the roles that grant it by default
};
extern const std::array<PermissionInfo, 8> kPermissionCatalogue;

// True when the catalogue row of `key` lists the role; false for unknown keys
// and for `canGit`.
bool role_grants(Role role, std::string_view key);

using DeviceMap = std::unordered_map<std::string, DeviceRecord>;

// What the store's mutex guards.
struct DeviceTable {
  DeviceMap devices;
  // Why device-keys.json did not load, while that file is still on disk: it
  // is copied aside before the next save replaces it.
  std::optional<std::string> damaged;
};

// The table with its one mutex; lives in the daemon's state.
class DeviceStore {
 public:
  // The table, with the store's lock held for this object's lifetime.
  class Locked {
   public:
    DeviceTable& operator*() const { return *table_; }
    DeviceTable* operator->() const { return table_; }

   private:
    friend class DeviceStore;
    Locked(std::mutex& mu, DeviceTable& t) : lock_(mu), table_(&t) {}
    std::unique_lock<std::mutex> lock_;
    DeviceTable* table_;
  };

  DeviceStore() = default;
  explicit DeviceStore(DeviceTable table) : table_(std::move(table)) {}
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  [[nodiscard]] Locked lock() { return Locked(mu_, table_); }

 private:
  std::mutex mu_;
  DeviceTable table_;
};

std::string device_keys_path();

// Reads device-keys.json. A missing, unreadable or malformed file gives an
// empty table (a file that exists is remembered as damaged); elements
// without a string "id" and "publicKey" are skipped; a later element with
// the same id replaces an earlier one.
DeviceTable load_device_keys();
// Writes every record that has a key, keys of each object in byte order,
// pretty-printed, mode 0600, by rename. A failure is logged and returned;
// the table keeps its changes either way.
Status save_device_keys(DeviceTable& table);

const DeviceRecord* find_device(const DeviceTable& table, std::string_view id);
DeviceRecord* find_device(DeviceTable& table, std::string_view id);
// The record previously under `id`, if any.
std::optional<DeviceRecord> insert_device(DeviceTable& table, const std::string& id,
                                          DeviceRecord record);

struct DeviceExisting {
  std::string id;
  std::string label;
  bool operator==(const DeviceExisting&) const = default;
};
struct DeviceRegistered {
  bool operator==(const DeviceRegistered&) const = default;
};
using RegisterOutcome = std::variant<DeviceExisting, DeviceRegistered>;
// A phone app installation already paired (and not revoked) keeps its
// record; otherwise the record is inserted and the file saved (a failed save
// is logged, not reported: the record stays in memory).
RegisterOutcome register_device(DeviceTable& table, DeviceRecord record);

// The admin view of a device: effective flags, no key, no expiry, no
// installation id.
json::Json device_view_json(const DeviceRecord& record);
// Every device's view, sorted by id.
json::Json list_devices_sorted(const DeviceTable& table);
// The stored permissions, no role rule applied.
json::Json device_permissions_json(const DeviceRecord& record);

// The trimmed label when it has 1 to 64 characters and no control character.
std::optional<std::string> validate_device_label(std::string_view text);
// A name a phone chose for itself, made fit to store: control characters
// removed, trimmed, cut to 64 characters; "device" when nothing is left.
// Labels are printed in the administrator's terminal, so a phone must not
// get escape sequences into one.
std::string clean_device_label(std::string_view text);
// True when the list is absent or holds exactly `item`.
bool list_allows(const std::optional<std::vector<std::string>>& list, std::string_view item);
// The string items of a JSON array in order; anything else gives nothing.
std::vector<std::string> json_string_items(const json::Json& value);

}  // namespace quarlo
