// The device store: reading and writing device-keys.json, registration,
// roles and the JSON views of a device.
#include "auth/device_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/home.h"
#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::TempHome;

void write_text(const std::string& path, const std::string& text) {
  ASSERT_TRUE(make_dirs(parent_path(path), 0700));
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) { return read_file(path).value().value_or(""); }

std::vector<std::string> damaged_copies() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(data_dir()))
    if (e.path().filename().string().starts_with("device-keys.json.damaged-"))
      out.push_back(e.path().string());
  return out;
}

DeviceRecord device(std::string id, std::string key = "KEY=") {
  DeviceRecord r;
  r.id = std::move(id);
  r.publicKey = std::move(key);
  r.createdAt = "2024-01-01T00:00:00Z";
  return r;
}

TEST(DeviceKeysLoad, FollowsTheReadingRules) {
  TempHome home;
  write_text(device_keys_path(), R"([
    {"id": "a", "publicKey": "K1", "label": "first"},
    {"id": "a", "publicKey": "K2", "label": "second"},
    {"id": "b", "publicKey": "K", "role": "operate", "canGit": "no", "canKill": false,
     "allowedSessions": [], "allowedAgents": ["x", 3, "y"], "allowedRoots": ["~/p", "/a/./b/../c", 5],
     "revoked": "yes", "expiresAt": 5, "installId": "i-1"},
    {"id": "c", "publicKey": "K", "role": "admin", "label": 7, "createdAt": "2024-01-01T00:00:00Z",
     "revoked": true, "allowedRoots": "/x"},
    {"id": "d", "publicKey": "K", "role": 3, "label": "", "canPush": 0},
    {"id": 5, "publicKey": "K"},
    {"id": "e"},
    {"id": "f", "publicKey": null},
    "not an object",
    7
  ])");
  DeviceStore store(load_device_keys());
  auto table = store.lock();
  EXPECT_FALSE(table->damaged);
  ASSERT_EQ(table->devices.size(), 4u);

  const DeviceRecord* a = find_device(*table, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->publicKey, "K2");
  EXPECT_EQ(a->label, "second");
  EXPECT_EQ(a->createdAt, "");
  EXPECT_EQ(a->permissions, DevicePermissions{});

  const DeviceRecord* b = find_device(*table, "b");
  ASSERT_TRUE(b);
  const auto& p = b->permissions;
  EXPECT_EQ(p.role, Role::kOperate);
  EXPECT_TRUE(p.canGit);  // only JSON booleans count
  EXPECT_FALSE(p.canKill);
  ASSERT_TRUE(p.allowedSessions);
  EXPECT_TRUE(p.allowedSessions->empty());
  EXPECT_FALSE(list_allows(p.allowedSessions, "any"));
  EXPECT_EQ(p.allowedAgents, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.allowedRoots, (std::vector<std::string>{home.path() + "/p", "/a/c"}));
  EXPECT_FALSE(b->revoked);
  EXPECT_FALSE(b->expiresAt);
  EXPECT_EQ(b->installId, "i-1");
  EXPECT_EQ(b->label, "device");

  const DeviceRecord* c = find_device(*table, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->permissions.role, Role::kView);
  EXPECT_EQ(c->label, "device");
  EXPECT_EQ(c->createdAt, "2024-01-01T00:00:00Z");
  EXPECT_TRUE(c->revoked);
  EXPECT_FALSE(c->permissions.allowedRoots);

  const DeviceRecord* d = find_device(*table, "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->permissions.role, Role::kFull);
  EXPECT_EQ(d->label, "");
  EXPECT_TRUE(d->permissions.canPush);
  EXPECT_TRUE(list_allows(d->permissions.allowedSessions, "any"));

  EXPECT_FALSE(find_device(*table, "e"));
  EXPECT_FALSE(find_device(*table, "A"));
}

TEST(DeviceKeysLoad, MissingFileIsAnEmptyStoreAndNotDamage) {
  TempHome home;
  auto table = load_device_keys();
  EXPECT_TRUE(table.devices.empty());
  EXPECT_FALSE(table.damaged);
  insert_device(table, "a", device("a"));
  ASSERT_TRUE(save_device_keys(table));
  EXPECT_TRUE(damaged_copies().empty());
}

TEST(DeviceKeysSave, WritesSortedKeysPrettyPrintedWithMode0600) {
  TempHome home;
  DeviceTable table;
  DeviceRecord r = device("dev-1", "S0VZ");
  r.label = "Pixel \"7\"";
  r.createdAt = "2024-05-01T10:00:00Z";
  r.permissions.role = Role::kOperate;
  r.permissions.canGit = false;
  r.permissions.canPush = false;
  r.permissions.allowedRoots = std::vector<std::string>{"/srv", "/home/u"};
  r.permissions.allowedSessions = std::vector<std::string>{};
  r.expiresAt = "2024-06-01T00:00:00Z";
  r.installId = "inst";
  r.revoked = true;
  insert_device(table, r.id, r);
  DeviceRecord keyless;
  keyless.id = "no-key";
  insert_device(table, keyless.id, keyless);

  ASSERT_TRUE(save_device_keys(table));
  EXPECT_EQ(read_text(device_keys_path()), R"([
  {
    "allowedRoots": [
      "/srv",
      "/home/u"
    ],
    "allowedSessions": [],
    "canCreate": true,
    "canGit": false,
    "canPush": false,
    "createdAt": "2024-05-01T10:00:00Z",
    "expiresAt": "2024-06-01T00:00:00Z",
    "id": "dev-1",
    "installId": "inst",
    "label": "Pixel \"7\"",
    "publicKey": "S0VZ",
    "revoked": true,
    "role": "operate"
  }
]
)");
  struct stat st {};
  ASSERT_EQ(::stat(device_keys_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The record without a key stays in memory.
  EXPECT_TRUE(find_device(table, "no-key"));

  // All eight flags after canCreate true: none of them written; unrevoked:
  // no "revoked" key.
  DeviceTable plain;
  DeviceRecord q = device("q", "UQ==");
  q.permissions.canCreate = false;
  insert_device(plain, q.id, q);
  ASSERT_TRUE(save_device_keys(plain));
  EXPECT_EQ(read_text(device_keys_path()), R"([
  {
    "canCreate": false,
    "createdAt": "2024-01-01T00:00:00Z",
    "id": "q",
    "label": "device",
    "publicKey": "UQ==",
    "role": "full"
  }
]
)");
  DeviceTable empty;
  ASSERT_TRUE(save_device_keys(empty));
  EXPECT_EQ(read_text(device_keys_path()), "[]\n");
}

TEST(DeviceKeysSave, RoundTripsEveryField) {
  TempHome home;
  ASSERT_TRUE(make_dirs(home.path() + "/p", 0700));
  DeviceTable table;
  for (int i = 0; i < 5; ++i) {
    DeviceRecord r = device("d" + std::to_string(i), "K" + std::to_string(i));
    r.label = "label \u00e9 " + std::to_string(i);
    r.permissions.role = static_cast<Role>(i % 3);
    r.permissions.canWriteFiles = i % 2 == 0;
    r.permissions.canReadHistory = i != 3;
    r.permissions.canCreate = i != 1;
    if (i > 1) r.permissions.allowedAgents = std::vector<std::string>{"claude", "codex"};
    if (i == 2) r.permissions.allowedRoots = std::vector<std::string>{home.path() + "/p"};
    if (i == 3) r.expiresAt = "2030-01-01T00:00:00Z";
    if (i == 4) r.installId = "install";
    r.revoked = i == 4;
    insert_device(table, r.id, r);
  }
  ASSERT_TRUE(save_device_keys(table));
  auto loaded = load_device_keys();
  EXPECT_EQ(loaded.devices, table.devices);
  EXPECT_FALSE(loaded.damaged);
}

TEST(DeviceKeysSave, DamagedFileIsCopiedAsideOnceBeforeItIsReplaced) {
  struct Case {
    const char* content;
    const char* reason;
  } cases[] = {
      {R"([{"id": "a", "publicKey": "K"})", "not valid JSON"},
      {"\xff[]", "not valid JSON"},
      {R"({"id": "a", "publicKey": "K"})", "not a JSON array"},
      {R"([{"id": "a", "id": "b", "publicKey": "K"}])", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    TempHome home;
    write_text(device_keys_path(), c.content);
    auto table = load_device_keys();
    EXPECT_TRUE(table.devices.empty()) << c.content;
    ASSERT_TRUE(table.damaged) << c.content;
    EXPECT_NE(table.damaged->find(c.reason), std::string::npos) << *table.damaged;

    insert_device(table, "n", device("n"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(save_device_keys(table));
    std::string log = testing::internal::GetCapturedStderr();
    auto copies = damaged_copies();
    ASSERT_EQ(copies.size(), 1u) << c.content;
    EXPECT_EQ(read_text(copies[0]), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("device-keys.json is damaged"), std::string::npos) << log;
    EXPECT_NE(log.find(copies[0]), std::string::npos) << log;
    EXPECT_EQ(load_device_keys().devices.size(), 1u);

    // The next save replaces a good file: no second copy.
    insert_device(table, "m", device("m"));
    ASSERT_TRUE(save_device_keys(table));
    EXPECT_EQ(damaged_copies().size(), 1u);
  }
}

TEST(DeviceKeysSave, FailureIsReturnedAndTheStoreKeepsItsChanges) {
  TempHome home;
  write_text(home.path() + "/.quarlo", "a file where the data folder should be");
  DeviceTable table;
  insert_device(table, "a", device("a"));
  testing::internal::CaptureStderr();
  auto saved = save_device_keys(table);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(saved);
  EXPECT_NE(log.find("devices: could not save"), std::string::npos) << log;
  EXPECT_TRUE(find_device(table, "a"));
}

TEST(DeviceStore, InsertReturnsTheRecordItReplaced) {
  DeviceTable table;
  EXPECT_FALSE(insert_device(table, "a", device("a", "K1")));
  auto previous = insert_device(table, "a", device("a", "K2"));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->publicKey, "K1");
  EXPECT_EQ(find_device(table, "a")->publicKey, "K2");
  EXPECT_EQ(table.devices.size(), 1u);
}

TEST(DeviceStore, RegisterKeepsAnActiveInstallationAndSavesNewOnes) {
  TempHome home;
  DeviceTable table;
  DeviceRecord active = device("p1");
  active.label = "Phone";
  active.installId = "inst-1";
  DeviceRecord revoked = device("p2");
  revoked.installId = "inst-2";
  revoked.revoked = true;
  insert_device(table, active.id, active);
  insert_device(table, revoked.id, revoked);

  DeviceRecord again = device("n1");
  again.installId = "inst-1";
  EXPECT_EQ(register_device(table, again), RegisterOutcome(DeviceExisting{"p1", "Phone"}));
  EXPECT_FALSE(find_device(table, "n1"));
  EXPECT_FALSE(read_file(device_keys_path()).value());  // nothing written

  DeviceRecord reinstalled = device("n2");
  reinstalled.installId = "inst-2";
  EXPECT_EQ(register_device(table, reinstalled), RegisterOutcome(DeviceRegistered{}));
  EXPECT_TRUE(find_device(table, "n2"));
  EXPECT_TRUE(find_device(load_device_keys(), "n2"));

  // Without an installation id a record always registers (same id replaced).
  DeviceRecord bare = device("p1", "NEW=");
  EXPECT_EQ(register_device(table, bare), RegisterOutcome(DeviceRegistered{}));
  auto on_disk = load_device_keys();
  EXPECT_EQ(find_device(on_disk, "p1")->publicKey, "NEW=");
  EXPECT_EQ(on_disk.devices.size(), 3u);
}

TEST(DeviceViews, ApplyTheRoleRuleOnlyInTheAdminView) {
  DeviceRecord r = device("x");
  r.label = "Phone";
  r.permissions.role = Role::kOperate;
  r.permissions.canPush = false;
  r.permissions.allowedRoots = std::vector<std::string>{"/r"};
  r.expiresAt = "2030-01-01T00:00:00Z";
  r.installId = "secret-install";
  EXPECT_EQ(json::dump(device_view_json(r)),
            R"({"allowedAgents":null,"allowedRoots":["/r"],"allowedSessions":null,)"
            R"("canBrowseFiles":true,"canCapture":false,"canCreate":false,"canGit":false,)"
            R"("canKill":false,"canPreview":false,"canPush":false,"canReadHistory":true,)"
            R"("canWriteFiles":false,"createdAt":"2024-01-01T00:00:00Z","id":"x",)"
            R"("label":"Phone","role":"operate","type":"signing"})");
  EXPECT_EQ(json::dump(device_permissions_json(r)),
            R"({"allowedAgents":null,"allowedRoots":["/r"],"allowedSessions":null,)"
            R"("canBrowseFiles":true,"canCapture":true,"canCreate":true,"canGit":true,)"
            R"("canKill":true,"canPreview":true,"canPush":false,"canReadHistory":true,)"
            R"("canWriteFiles":true,"role":"operate"})");

  r.permissions.role = Role::kFull;
  r.permissions.canKill = false;
  r.permissions.allowedSessions = std::vector<std::string>{};
  r.revoked = true;
  auto view = device_view_json(r);
  EXPECT_EQ(view["canCreate"], true);
  EXPECT_EQ(view["canKill"], false);
  EXPECT_EQ(view["allowedSessions"], json::Json::array());
  EXPECT_EQ(view["revoked"], true);
  EXPECT_FALSE(view.contains("publicKey"));

  DeviceTable table;
  for (const char* id : {"b", "a", "C", "a2"}) insert_device(table, id, device(id));
  std::vector<std::string> ids;
  for (const auto& v : list_devices_sorted(table)) ids.push_back(v["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "a", "a2", "b"}));
}

TEST(DevicePermissions, FlagsTakeEffectOnlyWhereTheRoleGrantsThem) {
  const PermissionFlag all_roles[] = {PermissionFlag::kCanBrowseFiles,
                                      PermissionFlag::kCanReadHistory, PermissionFlag::kCanPush};
  for (Role role : {Role::kFull, Role::kOperate, Role::kView}) {
    for (std::size_t i = 0; i < kPermissionFlagCount; ++i) {
      auto flag = static_cast<PermissionFlag>(i);
      bool any_role = std::find(std::begin(all_roles), std::end(all_roles), flag) !=
                      std::end(all_roles);
      DevicePermissions p;
      p.role = role;
      EXPECT_EQ(p.allows(flag), any_role || role == Role::kFull)
          << flag_key(flag) << " " << role_name(role);
      DevicePermissions off = p;
      switch (flag) {
        case PermissionFlag::kCanCreate: off.canCreate = false; break;
        case PermissionFlag::kCanWriteFiles: off.canWriteFiles = false; break;
        case PermissionFlag::kCanGit: off.canGit = false; break;
        case PermissionFlag::kCanCapture: off.canCapture = false; break;
        case PermissionFlag::kCanKill: off.canKill = false; break;
        case PermissionFlag::kCanPreview: off.canPreview = false; break;
        case PermissionFlag::kCanBrowseFiles: off.canBrowseFiles = false; break;
        case PermissionFlag::kCanReadHistory: off.canReadHistory = false; break;
        case PermissionFlag::kCanPush: off.canPush = false; break;
      }
      EXPECT_FALSE(off.stored(flag)) << flag_key(flag);
      EXPECT_FALSE(off.allows(flag)) << flag_key(flag);
      EXPECT_NE(off, p);
    }
  }
}

TEST(DevicePermissions, RolesByNameAndTheCatalogue) {
  EXPECT_EQ(role_from_text("full"), Role::kFull);
  EXPECT_EQ(role_from_text("operate"), Role::kOperate);
  EXPECT_EQ(role_from_text("view"), Role::kView);
  EXPECT_EQ(role_from_text("Full"), Role::kView);
  EXPECT_EQ(role_from_text(""), Role::kView);
  EXPECT_EQ(role_name(Role::kOperate), "operate");

  std::vector<std::string_view> keys;
  for (const auto& row : kPermissionCatalogue) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"canCreate", "canWriteFiles", "canCapture",
                                                  "canKill", "canPreview", "canBrowseFiles",
                                                  "canReadHistory", "canPush"}));
  EXPECT_EQ(kPermissionCatalogue[4].description,
            "Reach a local web server \u2014 any port on this computer.");
  for (const char* key : {"canCreate", "canWriteFiles", "canCapture", "canKill", "canPreview"}) {
    EXPECT_TRUE(role_grants(Role::kFull, key)) << key;
    EXPECT_FALSE(role_grants(Role::kOperate, key)) << key;
    EXPECT_FALSE(role_grants(Role::kView, key)) << key;
  }
  for (const char* key : {"canBrowseFiles", "canReadHistory", "canPush"})
    for (Role role : {Role::kFull, Role::kOperate, Role::kView})
      EXPECT_TRUE(role_grants(role, key)) << key;
  for (Role role : {Role::kFull, Role::kOperate, Role::kView}) {
    EXPECT_FALSE(role_grants(role, "canGit"));
    EXPECT_FALSE(role_grants(role, "canFly"));
  }
}

TEST(DeviceHelpers, ValidateDeviceLabel) {
  std::string sixty_four(64 * 2, '\0');
  for (std::size_t i = 0; i < 64; ++i) sixty_four.replace(i * 2, 2, "\u00e9");
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"  Phone  ", "Phone"},
      {"\u00a0My\u3000phone\t", "My\u3000phone"},
      {sixty_four, sixty_four},
      {sixty_four + "x", std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"bell\x07", std::nullopt},
      {"del\x7f", std::nullopt},
      {"c1\u0085inside", std::nullopt},
      {"tab\tinside", std::nullopt},
      {"bad\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_device_label(c.text), c.want) << c.text;
}

TEST(DeviceHelpers, CleanDeviceLabelDropsControlsTrimsAndCuts) {
  std::string sixty_four(64 * 2, '\0');
  for (std::size_t i = 0; i < 64; ++i) sixty_four.replace(i * 2, 2, "\u00e9");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Pixel", "Pixel"},
      {"  Pixel  ", "Pixel"},
      {"Pi\x1b[31mxel", "Pi[31mxel"},
      {"c1\u0085 and del\x7f gone", "c1 and del gone"},
      {"\ttab\nline\r", "tabline"},
      {sixty_four + "xyz", sixty_four},
      {std::string(63, 'a') + " b", std::string(63, 'a')},  // no space left at the end
      {"", "device"},
      {"   ", "device"},
      {"\x1b\x07", "device"},
      {"bad\xff", "device"},  // not UTF-8: nothing of it is kept
  };
  for (const auto& c : cases) {
    const auto got = clean_device_label(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(validate_device_label(got), got) << c.text;  // every rename rule holds
  }
}

TEST(DeviceHelpers, ListAllowsAndStringItems) {
  EXPECT_TRUE(list_allows(std::nullopt, "s1"));
  EXPECT_FALSE(list_allows(std::vector<std::string>{}, "s1"));
  EXPECT_TRUE(list_allows(std::vector<std::string>{"s0", "s1"}, "s1"));
  EXPECT_FALSE(list_allows(std::vector<std::string>{"S1", "s1 "}, "s1"));

  EXPECT_EQ(json_string_items(json::parse_strict(R"(["a", 1, null, "b", ["c"], "a"])").value()),
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(json_string_items(json::parse_strict(R"({"a": "b"})").value()).empty());
  EXPECT_TRUE(json_string_items(json::Json("a")).empty());
}

}  // namespace
}  // namespace quarlo
