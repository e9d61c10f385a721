// The administrator's device routes against the real daemon on a loopback
// port: the list, removal, rename, block, role and permissions, each with
// what it writes (device-keys.json, push-tokens.json, the audit log), the
// device revision, and what an open session socket of the device receives
// (followed by the independent Python client through test::WsWatch).
#include "devices/device_admin_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "auth/device_store.h"
#include "foundation/audit.h"
#include "support/audit_entries.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/test_support.h"
#include "support/ws_watch.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::DaemonProcess;
using test::DeviceKey;
using test::HttpCall;
using test::HttpReply;
using test::parse_json;

// "f-phone" is a full device; "0-phone" an operate one whose stored canGit
// is true and canPush false.
constexpr const char* kPhone = "f-phone";
constexpr const char* kOld = "0-phone";
constexpr std::uint8_t kPhoneSeed = 71, kOldSeed = 72, kPairedSeed = 73;

// The member names of one listed device, in the order sent.
std::vector<std::string> member_order(const std::string& text, std::size_t device_index) {
  auto j = json::OrderedJson::parse(text)["devices"].at(device_index);
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  return names;
}

class DeviceAdmin : public testing::Test {
 protected:
  DeviceAdmin() {
    test::ScopedEnv env("HOME", home_.path());
    DeviceTable t;
    DeviceRecord phone = test::signing_device(kPhone, kPhoneSeed, "Phone", "2024-01-02T00:00:00Z");
    DeviceRecord old = test::signing_device(kOld, kOldSeed, "Old", "2024-05-01T00:00:00Z");
    old.permissions.role = Role::kOperate;
    old.permissions.canPush = false;
    t.devices[phone.id] = phone;
    t.devices[old.id] = old;
    EXPECT_TRUE(save_device_keys(t));
    // Forwarded requests reach the admin check only while relayed
    // plaintext is allowed; otherwise the request gate answers them first.
    daemon_ = std::make_unique<DaemonProcess>(
        home_.path(), DaemonProcess::Options{.env = {{"QUARLO_RELAY_PLAINTEXT", "allow"}}});
    token_ = daemon_->admin_token();
  }

  HttpReply admin(const std::string& method, const std::string& target,
                  std::optional<std::string> body = std::nullopt,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpCall c{.method = method, .target = target, .body = std::move(body)};
    c.headers = {{"Authorization", "Bearer " + token_}};
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    c.headers.insert(c.headers.end(), headers.begin(), headers.end());
    return test::http_call(daemon_->port(), c);
  }
  HttpReply signed_by(const std::string& device, std::uint8_t seed, const std::string& method,
                      const std::string& path, std::optional<std::string> body = std::nullopt) {
    HttpCall c{.method = method, .target = path, .body = std::move(body)};
    c.headers = DeviceKey(seed).signed_headers(device, method, path, test::now_ms_text(),
                                               test::next_nonce());
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    return test::http_call(daemon_->port(), c);
  }
  HttpReply phone_get(const std::string& path) {
    return signed_by(kPhone, kPhoneSeed, "GET", path);
  }
  std::uint64_t rev() {
    auto r = admin("GET", "/admin/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body)["devicesRev"].get<std::uint64_t>();
  }
  std::vector<AuditEntry> audits(AuditKind kind) {
    test::ScopedEnv env("HOME", home_.path());
    return test::audit_entries_of(kind);
  }
  std::string data(const std::string& name) const { return home_.path() + "/.quarlo/" + name; }
  // The records of device-keys.json by id.
  std::map<std::string, Json> stored_devices() {
    std::map<std::string, Json> out;
    for (const auto& d : parse_json(test::file_text(data("device-keys.json"))))
      out[d["id"].get<std::string>()] = d;
    return out;
  }
  Json listed(const std::string& id) {
    auto r = admin("GET", "/admin/devices");
    const Json body = parse_json(r.body);
    for (const auto& d : body["devices"])
      if (d["id"] == id) return d;
    return nullptr;
  }
  std::unique_ptr<test::WsWatch> watch_phone() {
    auto w = std::make_unique<test::WsWatch>(daemon_->port(), kPhone, kPhoneSeed,
                                             home_.path() + "/ws-" + std::to_string(++watches_));
    EXPECT_TRUE(w->ok());
    return w;
  }
  // Every later save of device-keys.json fails: a folder stands in its way.
  void block_the_store() { test::put_folder_in_place_of(data("device-keys.json")); }

  test::TempDir home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string token_;
  int watches_ = 0;
};

constexpr const char* kNotSaved = R"({"error":"could not save device-keys.json: )";

// ---- the list ----

TEST_F(DeviceAdmin, TheListShowsEachDeviceInIdOrderWithItsEffectiveFlags) {
  auto r = admin("GET", "/admin/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = parse_json(r.body);
  ASSERT_EQ(body["devices"].size(), 2u);
  const std::vector<std::string> members = {
      "allowedAgents", "allowedRoots", "allowedSessions", "canBrowseFiles",
      "canCapture",    "canCreate",    "canGit",          "canKill",
      "canPreview",    "canPush",      "canReadHistory",  "canWriteFiles",
      "createdAt",     "id",           "label",           "role",
      "type"};
  EXPECT_EQ(member_order(r.body, 0), members);
  EXPECT_EQ(body["devices"][0]["id"], kOld) << "\"0\" sorts before \"f\"";
  EXPECT_TRUE(json::same_value(body["devices"][0], parse_json(R"({
      "allowedAgents": null, "allowedRoots": null, "allowedSessions": null,
      "canBrowseFiles": true, "canCapture": false, "canCreate": false, "canGit": false,
      "canKill": false, "canPreview": false, "canPush": false, "canReadHistory": true,
      "canWriteFiles": false, "createdAt": "2024-05-01T00:00:00Z", "id": "0-phone",
      "label": "Old", "role": "operate", "type": "signing"})")))
      << body["devices"][0].dump();

  // A phone paired now: signing, full, every flag, no lists, not blocked.
  auto code = admin("POST", "/admin/devices/pair");
  HttpCall reg{.method = "POST", .target = "/devices/register"};
  reg.body = json::dump(Json{{"code", parse_json(code.body)["code"]},
                             {"publicKey", DeviceKey(kPairedSeed).public_text()}});
  reg.headers = {{"Content-Type", "application/json"}};
  auto paired = test::http_call(daemon_->port(), reg);
  ASSERT_EQ(paired.status, 201) << paired.body;
  const Json d = listed(parse_json(paired.body)["deviceId"].get<std::string>());
  EXPECT_EQ(d["type"], "signing");
  EXPECT_EQ(d["role"], "full");
  EXPECT_EQ(d["label"], "device");
  for (const char* flag : {"canBrowseFiles", "canCapture", "canCreate", "canGit", "canKill",
                           "canPreview", "canPush", "canReadHistory", "canWriteFiles"})
    EXPECT_EQ(d[flag], true) << flag;
  for (const char* list : {"allowedAgents", "allowedRoots", "allowedSessions"})
    EXPECT_TRUE(d[list].is_null()) << list;
  EXPECT_FALSE(d.contains("revoked"));
  EXPECT_FALSE(d.contains("publicKey") || d.contains("installId") || d.contains("expiresAt"));

  // Only the admin token from this computer.
  auto phone = phone_get("/admin/devices");
  EXPECT_EQ(phone.status, 401);
  auto far = admin("GET", "/admin/devices", std::nullopt, {{"X-Forwarded-For", "10.1.2.3"}});
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, R"({"error":"admin API is loopback-only"})");

  // Nothing left: an empty list.
  for (const auto& dev : body["devices"])
    admin("DELETE", "/admin/devices/" + dev["id"].get<std::string>());
  admin("DELETE", "/admin/devices/" + d["id"].get<std::string>());
  EXPECT_EQ(admin("GET", "/admin/devices").body, R"({"devices":[]})");
}

// ---- removal ----

TEST_F(DeviceAdmin, RemovalTakesTheRecordAndTheTokensAndEndsTheSocket) {
  const std::string own(24, 'o');
  ASSERT_EQ(signed_by(kPhone, kPhoneSeed, "POST", "/push/register", R"({"token": ")" + own + "\"}")
                .status,
            200);
  // Tokens the removal must leave: no device, and an id differing in case;
  // and one of a device that never existed.
  test::put_file(data("push-tokens.json"),
                 R"([{"token": ")" + own + R"(", "platform": "ios", "deviceId": "f-phone"},
                     {"token": "ownerless-token-xxxxxxx", "platform": "ios"},
                     {"token": "cased-token-xxxxxxxxxxx", "platform": "ios", "deviceId": "F-PHONE"},
                     {"token": "ghost-token-xxxxxxxxxxx", "platform": "ios", "deviceId": "ghost"},
                     {"token": "ghost-token-yyyyyyyyyyy", "platform": "ios", "deviceId": "ghost"}])");
  auto ws = watch_phone();
  const auto rev0 = rev();

  auto r = admin("DELETE", std::string("/admin/devices/") + kPhone);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"pushTokensRemoved":1})");
  EXPECT_FALSE(stored_devices().count(kPhone));
  EXPECT_EQ(rev(), rev0 + 1);
  EXPECT_TRUE(ws->wait_for(R"("message":"device revoked")")) << ws->lines().size();
  EXPECT_TRUE(ws->wait_for("closed"));
  EXPECT_EQ(phone_get("/sessions").status, 401);
  auto entries = audits(AuditKind::kDeviceRevoke);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "token");
  EXPECT_EQ(entries[0].role, "full");
  EXPECT_TRUE(json::same_value(entries[0].detail, Json{{"deviceId", kPhone}, {"name", "Phone"}}))
      << entries[0].detail.dump();

  // Again: nothing to remove, no entry, the revision still moves.
  EXPECT_EQ(admin("DELETE", std::string("/admin/devices/") + kPhone).body,
            R"({"ok":true,"pushTokensRemoved":0})");
  EXPECT_EQ(rev(), rev0 + 2);
  // A device that never existed: its tokens go and are counted, no entry.
  EXPECT_EQ(admin("DELETE", "/admin/devices/ghost").body, R"({"ok":true,"pushTokensRemoved":2})");
  EXPECT_EQ(audits(AuditKind::kDeviceRevoke).size(), 1u);
  const std::string left = test::file_text(data("push-tokens.json"));
  EXPECT_NE(left.find("ownerless-token-xxxxxxx"), std::string::npos);
  EXPECT_NE(left.find("cased-token-xxxxxxxxxxx"), std::string::npos);
  EXPECT_EQ(left.find("ghost"), std::string::npos);
}

// ---- rename ----

TEST_F(DeviceAdmin, RenameChecksTheNameFirstAndReachesNoSocket) {
  auto ws = watch_phone();
  const auto rev0 = rev();
  const std::string path = std::string("/admin/devices/") + kPhone;
  auto r = admin("PATCH", path, R"({"name": "  Pixel  "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"f-phone","label":"Pixel","ok":true})");
  EXPECT_EQ(stored_devices()[kPhone]["label"], "Pixel");
  const std::string sixty_four(64, 'n');
  EXPECT_EQ(admin("PATCH", path, json::dump(Json{{"name", sixty_four}})).status, 200);

  for (const std::string& body :
       {json::dump(Json{{"name", sixty_four + "x"}}), std::string(R"({"name": "   "})"),
        std::string(R"({"name": "a\tb"})"), std::string(R"({"name": "a\nb"})"),
        std::string(R"({"label": "Pixel"})"), std::string(R"({"name": 5})")}) {
    for (const char* target : {"/admin/devices/f-phone", "/admin/devices/nobody"}) {
      auto bad = admin("PATCH", target, body);
      EXPECT_EQ(bad.status, 400) << body;
      EXPECT_EQ(bad.body, R"({"error":"name must be 1-64 characters"})");
    }
  }
  auto missing = admin("PATCH", "/admin/devices/nobody", R"({"name": "Pixel"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no such device"})");
  EXPECT_EQ(rev(), rev0 + 2);

  // The current name again: 200, no entry, the revision moves.
  EXPECT_EQ(admin("PATCH", path, json::dump(Json{{"name", sixty_four}})).status, 200);
  EXPECT_EQ(rev(), rev0 + 3);
  auto entries = audits(AuditKind::kDeviceRename);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(json::same_value(entries[0].detail,
                               Json{{"deviceId", kPhone}, {"from", "Phone"}, {"to", "Pixel"}}))
      << entries[0].detail.dump();
  EXPECT_EQ(entries[1].detail["to"], sixty_four);

  // The socket heard nothing of the renames: the first thing it gets is
  // the perms of a role change made afterwards.
  ASSERT_EQ(admin("POST", path + "/role", R"({"role": "full"})").status, 200);
  ASSERT_TRUE(ws->wait_for(R"("type":"perms")"));
  EXPECT_EQ(ws->lines().size(), 1u) << ws->lines().front();
}

// ---- block ----

TEST_F(DeviceAdmin, BlockingShutsTheDeviceOutUntilItIsUnblocked) {
  auto ws = watch_phone();
  const auto rev0 = rev();
  const std::string path = std::string("/admin/devices/") + kPhone + "/block";
  auto r = admin("POST", path, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"blocked":true,"ok":true})");
  EXPECT_EQ(stored_devices()[kPhone]["revoked"], true);
  EXPECT_EQ(listed(kPhone)["revoked"], true);
  EXPECT_TRUE(ws->wait_for(R"("message":"device revoked")"));
  EXPECT_TRUE(ws->wait_for("closed"));
  EXPECT_EQ(phone_get("/sessions").status, 401);

  // Text is no boolean: blocked again, and written down again.
  EXPECT_EQ(admin("POST", path, R"({"blocked": "false"})").body, R"({"blocked":true,"ok":true})");
  EXPECT_EQ(admin("POST", path, R"({"blocked": false})").body, R"({"blocked":false,"ok":true})");
  EXPECT_FALSE(stored_devices()[kPhone].contains("revoked"));
  EXPECT_FALSE(listed(kPhone).contains("revoked"));
  EXPECT_EQ(phone_get("/sessions").status, 200) << "back without pairing";
  EXPECT_EQ(rev(), rev0 + 3);

  auto missing = admin("POST", "/admin/devices/nobody/block", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no such device"})");
  EXPECT_EQ(rev(), rev0 + 3);
  const Json detail = {{"deviceId", kPhone}, {"name", "Phone"}};
  auto blocks = audits(AuditKind::kDeviceBlock);
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& e : blocks) {
    EXPECT_EQ(e.actor, "token");
    EXPECT_TRUE(json::same_value(e.detail, detail)) << e.detail.dump();
  }
  auto unblocks = audits(AuditKind::kDeviceUnblock);
  ASSERT_EQ(unblocks.size(), 1u);
  EXPECT_TRUE(json::same_value(unblocks[0].detail, detail));
}

// ---- role ----

TEST_F(DeviceAdmin, TheRoleIsOneOfThreeExactWordsAndEverySetTellsTheSocket) {
  auto ws = watch_phone();
  const auto rev0 = rev();
  const std::string path = std::string("/admin/devices/") + kPhone + "/role";
  for (const char* body :
       {R"({"role": "View"})", R"({"role": " view"})", R"({})", R"({"role": 1})"}) {
    for (const char* target : {"/admin/devices/f-phone/role", "/admin/devices/nobody/role"}) {
      auto bad = admin("POST", target, body);
      EXPECT_EQ(bad.status, 400) << body;
      EXPECT_EQ(bad.body, R"({"error":"role must be one of full|operate|view"})");
    }
  }
  EXPECT_EQ(admin("POST", "/admin/devices/nobody/role", R"({"role": "view"})").status, 404);
  EXPECT_EQ(rev(), rev0);

  // The role it has: no entry, yet the revision moves and the socket hears.
  EXPECT_EQ(admin("POST", path, R"({"role": "full"})").status, 200);
  EXPECT_EQ(rev(), rev0 + 1);
  ASSERT_TRUE(ws->wait_for(R"("role":"full")"));
  EXPECT_TRUE(audits(AuditKind::kDeviceRole).empty());

  auto r = admin("POST", path, R"({"role": "view"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"f-phone","ok":true,"role":"view"})");
  EXPECT_EQ(stored_devices()[kPhone]["role"], "view");
  EXPECT_TRUE(ws->wait_for(R"("role":"view")"));
  auto entries = audits(AuditKind::kDeviceRole);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(json::same_value(
      entries[0].detail,
      Json{{"deviceId", kPhone}, {"from", "full"}, {"name", "Phone"}, {"to", "view"}}))
      << entries[0].detail.dump();
  EXPECT_EQ(rev(), rev0 + 2);
}

// ---- permissions ----

TEST_F(DeviceAdmin, PermissionRefusalsStoreNothing) {
  const auto rev0 = rev();
  const std::string before = test::file_text(data("device-keys.json"));
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"allowedAgents": ["nope"]})", R"("\"nope\" is not an agent")"},
      {R"({"allowedAgents": [" nope "]})", R"("\" nope \" is not an agent")"},
      {R"({"allowedAgents": [""]})", R"("allowedAgents must be null or an array of agent ids")"},
      {R"({"allowedAgents": "x"})", R"("allowedAgents must be null or an array of agent ids")"},
      {R"({"allowedAgents": [1]})", R"("allowedAgents must be null or an array of agent ids")"},
      {R"({"allowedRoots": ["rel"]})", R"j("\"rel\" must be an absolute path (or ~/...)")j"},
      {R"({"allowedRoots": ["/a,b"]})",
       R"("allowedRoots must be null or an array of absolute paths")"},
      {R"({"role": "admin", "canGit": false, "allowedSessions": []})",
       R"("role must be one of full|operate|view")"},
  };
  for (const auto& c : cases) {
    auto r = admin("POST", std::string("/admin/devices/") + kPhone + "/permissions", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, std::string(R"({"error":)") + c.error + "}") << c.body;
  }
  // An unknown device: the lists are checked first, the role after the lookup.
  EXPECT_EQ(
      admin("POST", "/admin/devices/nobody/permissions", R"({"allowedAgents": ["nope"]})").status,
      400);
  auto missing = admin("POST", "/admin/devices/nobody/permissions", R"({"role": "admin"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no such device"})");
  EXPECT_EQ(test::file_text(data("device-keys.json")), before);
  EXPECT_EQ(rev(), rev0);
  EXPECT_TRUE(audits(AuditKind::kDevicePermissions).empty());
}

TEST_F(DeviceAdmin, PermissionUpdatesApplyWhatIsGivenAndTellTheSocket) {
  const std::string path = std::string("/admin/devices/") + kPhone + "/permissions";
  auto set = [&](const std::string& body) {
    auto r = admin("POST", path, body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    return stored_devices()[kPhone];
  };
  auto d = set(R"({"allowedAgents": [" shell "], "allowedSessions": ["a", 1], "canKill": "no"})");
  EXPECT_EQ(d["allowedAgents"], Json::array({"shell"}));
  EXPECT_EQ(d["allowedSessions"], Json::array({"a"}));
  EXPECT_FALSE(d.contains("canKill")) << "a flag given as text is ignored";
  const std::string home = std::filesystem::canonical(home_.path()).string();
  d = set(
      json::dump(Json{{"allowedRoots", Json::array({"~/", home})}, {"allowedAgents", nullptr}}));
  EXPECT_EQ(d["allowedRoots"], Json::array({home})) << "one expanded entry";
  EXPECT_FALSE(d.contains("allowedAgents"));

  // Nothing changed: no entry, yet the file is written again, the revision
  // moves and the socket hears.
  auto ws = watch_phone();
  const auto rev0 = rev();
  std::filesystem::remove(data("device-keys.json"));
  set("{}");
  EXPECT_TRUE(stored_devices().count(kPhone)) << "written again";
  EXPECT_EQ(rev(), rev0 + 1);
  ASSERT_TRUE(ws->wait_for(R"("type":"perms")"));
  EXPECT_TRUE(audits(AuditKind::kDevicePermissions).size() == 2u);

  set(R"({"canGit": false, "role": "view"})");
  auto entries = audits(AuditKind::kDevicePermissions);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(json::same_value(entries[2].detail, parse_json(R"({
      "changes": {"canGit": {"from": true, "to": false}, "role": {"from": "full", "to": "view"}},
      "deviceId": "f-phone", "name": "Phone"})")))
      << entries[2].detail.dump();
  EXPECT_TRUE(ws->wait_for(R"("role":"view")"));
  EXPECT_EQ(ws->lines().size(), 2u);
  EXPECT_EQ(ws->lines().back().find("closed"), std::string::npos);
}

TEST_F(DeviceAdmin, AnEmptySessionListOpensNoSessionAndNullOpensEvery) {
  // A real session, started by the administrator and ended at the end.
  auto started =
      admin("POST", "/admin/sessions", json::dump(Json{{"id", "perm-s1"}, {"cwd", home_.path()}}));
  ASSERT_EQ(started.status, 201) << started.body;
  std::shared_ptr<void> end(nullptr, [this](void*) { admin("DELETE", "/admin/sessions/perm-s1"); });
  auto ids = [&] {
    std::vector<std::string> out;
    auto r = phone_get("/sessions");
    EXPECT_EQ(r.status, 200) << r.body;
    const Json body = parse_json(r.body);
    for (const auto& s : body["sessions"]) out.push_back(s["id"].get<std::string>());
    return out;
  };
  const std::string path = std::string("/admin/devices/") + kPhone + "/permissions";
  EXPECT_EQ(ids(), std::vector<std::string>{"perm-s1"});
  ASSERT_EQ(admin("POST", path, R"({"allowedSessions": []})").status, 200);
  EXPECT_TRUE(ids().empty());
  ASSERT_EQ(admin("POST", path, R"({"allowedSessions": null})").status, 200);
  EXPECT_EQ(ids(), std::vector<std::string>{"perm-s1"});
}

// ---- refusals of the body reader and of a store that cannot be written ----

TEST_F(DeviceAdmin, TheBodyReaderAnswersBeforeTheAdminCheck) {
  const std::pair<const char*, const char*> routes[] = {
      {"PATCH", "/admin/devices/f-phone"},
      {"POST", "/admin/devices/f-phone/block"},
      {"POST", "/admin/devices/f-phone/role"},
      {"POST", "/admin/devices/f-phone/permissions"}};
  for (const auto& [method, path] : routes) {
    for (bool token : {true, false}) {
      HttpCall c{.method = method, .target = path, .body = "{"};
      c.headers = {{"Content-Type", "application/json"}};
      if (token) c.headers.emplace_back("Authorization", "Bearer " + token_);
      auto broken = test::http_call(daemon_->port(), c);
      EXPECT_EQ(broken.status, 400) << path;
      EXPECT_EQ(broken.body.rfind("Failed to parse the request body as JSON: ", 0), 0u)
          << broken.body;
      c.body = "{}";
      c.headers[0].second = "text/plain";
      auto typed = test::http_call(daemon_->port(), c);
      EXPECT_EQ(typed.status, 415) << path;
      EXPECT_EQ(typed.body, "Expected request with `Content-Type: application/json`");
    }
  }
}

TEST_F(DeviceAdmin, AChangeThatCannotBeSavedIsNotReportedAsDone) {
  const std::string phone = std::string("/admin/devices/") + kPhone;
  const std::string old = std::string("/admin/devices/") + kOld;
  ASSERT_EQ(admin("POST", old + "/block", "{}").status, 200);
  block_the_store();
  const auto rev0 = rev();
  auto not_saved = [&](const HttpReply& r) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body.rfind(kNotSaved, 0), 0u) << r.body;
  };

  // Undone in memory: rename, unblock, role, permissions.
  not_saved(admin("PATCH", phone, R"({"name": "Pixel"})"));
  EXPECT_EQ(listed(kPhone)["label"], "Phone");
  not_saved(admin("POST", old + "/block", R"({"blocked": false})"));
  EXPECT_EQ(listed(kOld)["revoked"], true);
  not_saved(admin("POST", phone + "/role", R"({"role": "view"})"));
  EXPECT_EQ(listed(kPhone)["role"], "full");
  not_saved(admin("POST", phone + "/permissions", R"({"canGit": false})"));
  EXPECT_EQ(listed(kPhone)["canGit"], true);
  EXPECT_EQ(rev(), rev0);
  EXPECT_TRUE(audits(AuditKind::kDeviceRename).empty());
  EXPECT_TRUE(audits(AuditKind::kDeviceUnblock).empty());
  EXPECT_TRUE(audits(AuditKind::kDeviceRole).empty());
  EXPECT_TRUE(audits(AuditKind::kDevicePermissions).empty());

  // In force in memory: a block and a removal shut the phone out now.
  not_saved(admin("POST", phone + "/block", "{}"));
  EXPECT_EQ(listed(kPhone)["revoked"], true);
  EXPECT_EQ(phone_get("/sessions").status, 401);
  not_saved(admin("DELETE", phone));
  EXPECT_TRUE(listed(kPhone).is_null());
  EXPECT_EQ(rev(), rev0 + 2);
  EXPECT_EQ(audits(AuditKind::kDeviceBlock).size(), 2u);
  EXPECT_EQ(audits(AuditKind::kDeviceRevoke).size(), 1u);
}

}  // namespace
}  // namespace quarlo
