// The settings routes against the real daemon on a loopback port: GET/PUT
// /admin/config with the admin token, GET /info and GET/PUT /keep-awake
// with signed device requests, the start-up export and housekeeping. The
// administrator lock, which no daemon can receive yet, is tested on the
// route table in memory.
#include "server/settings_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/app_state.h"
#include "foundation/audit.h"
#include "auth/device_store.h"
#include "foundation/home.h"
#include "foundation/host.h"
#include "lib/encoding.h"
#include "foundation/policy.h"
#include "foundation/reach.h"
#include "daemon/server.h"
#include "support/json_text.h"
#include "support/audit_entries.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/settings_env.h"
#include "support/test_support.h"
#include "lib/version.h"

namespace quarlo {
namespace {

using json::Json;
using test::parse_json;
using test::DaemonProcess;
using test::DeviceKey;
using test::HttpCall;
using test::HttpReply;

// A request body and the whole answer it must get.
struct Answer {
  std::string body;
  int status;
  std::string answer;
};

// Three paired phones, one per role; each signs with its own key.
struct Phone {
  std::string id;
  Role role;
  std::uint8_t seed;
};
const Phone kFull{"phone-full", Role::kFull, 21};
const Phone kOperate{"phone-operate", Role::kOperate, 22};
const Phone kView{"phone-view", Role::kView, 23};
const Phone kBusy{"phone-busy", Role::kFull, 24};

class SettingsRoutes : public testing::Test {
 protected:
  SettingsRoutes() {
    test::ScopedEnv env("HOME", home_.path());
    DeviceTable t;
    for (const Phone& p : {kFull, kOperate, kView, kBusy}) {
      DeviceRecord r;
      r.id = p.id;
      r.createdAt = "2024-01-01T00:00:00Z";
      r.publicKey = DeviceKey(p.seed).public_text();
      r.permissions.role = p.role;
      t.devices[r.id] = r;
    }
    EXPECT_TRUE(save_device_keys(t));
  }

  std::string data_file(const std::string& name) const {
    return home_.path() + "/.quarlo/" + name;
  }
  void start(DaemonProcess::Options options = {}) {
    daemon_ = std::make_unique<DaemonProcess>(home_.path(), std::move(options));
    token_ = daemon_->admin_token();
  }

  HttpReply admin(const std::string& method, std::optional<std::string> body = std::nullopt) {
    HttpCall c{.method = method, .target = "/admin/config", .body = std::move(body)};
    c.headers = {{"Authorization", "Bearer " + token_}};
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    return test::http_call(daemon_->port(), c);
  }
  HttpReply device(const Phone& phone, const std::string& method, const std::string& path,
                   std::optional<std::string> body = std::nullopt) {
    HttpCall c{.method = method, .target = path, .body = std::move(body)};
    c.headers = DeviceKey(phone.seed).signed_headers(phone.id, method, path, test::now_ms_text(),
                                                     test::next_nonce());
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    return test::http_call(daemon_->port(), c);
  }
  // Audit entries of the daemon's data directory, read from this process.
  std::vector<AuditEntry> audit_entries(AuditKind kind) {
    test::ScopedEnv env("HOME", home_.path());
    return test::audit_entries_of(kind);
  }

  test::TempDir home_;
  test::SettingsEnv env_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string token_;
};

TEST_F(SettingsRoutes, StartExportsTheFileButWhoeverStartedTheDaemonWins) {
  test::put_file(data_file("config.json"),
                 R"({"hostLabel": " studio ", "keepAwakeMode": "always", "usageReport": false,
                     "allowedRoots": ["/srv/a", "/srv/b"]})");
  start({.env = {{"QUARLO_KEEP_AWAKE_MODE", "activity"}, {"QUARLO_HOST_LABEL", std::nullopt},
                 {"QUARLO_ALLOWED_ROOTS", std::nullopt}, {"QUARLO_USAGE_REPORT", std::nullopt}}});
  EXPECT_NE(daemon_->out().find("config.json applied: QUARLO_HOST_LABEL, QUARLO_ALLOWED_ROOTS, "
                                "QUARLO_USAGE_REPORT\n"),
            std::string::npos)
      << daemon_->out();

  auto r = admin("GET");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"config":{"allowScreenCapture":false,"allowWrite":true,"allowedRoots":["/srv/a","/srv/b"],)"
            R"("audit":true,"hostLabel":" studio ","keepAwake":"on-ac-only","keepAwakeHoldMinutes":30,)"
            R"("keepAwakeMode":"activity","previewPorts":[],"relayPlaintext":"refuse","usageReport":false},)"
            R"("locked":[]})");
  // Features read the exported variable.
  auto info = device(kFull, "GET", "/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(parse_json(info.body)["label"], "studio");
}

TEST_F(SettingsRoutes, AdminPutRefusalsChangeNothing) {
  const std::string before = R"({"hostLabel": "kept"})";
  test::put_file(data_file("config.json"), before);
  start();
  const Answer cases[] = {
      {"[1, 2]", 400, R"({"error":"expected an object"})"},
      {R"({"restoreAgents": true})", 400, R"({"error":"'restoreAgents' is not an editable setting"})"},
      {R"({"zeta": 1, "uploadMaxAgeDays": 3, "audit": false})", 400,
       R"({"error":"'uploadMaxAgeDays' is not an editable setting"})"},
      {R"({"keepAwakeHoldMinutes": 30.0})", 400,
       R"({"error":"invalid config","fields":[{"field":"keepAwakeHoldMinutes","message":"must be a whole number of minutes from 1 to 1440"}]})"},
      {R"({"relayPlaintext": "Allow", "allowedRoots": ["/a", ""]})", 400,
       R"({"error":"invalid config","fields":[{"field":"allowedRoots","message":"must be an array of absolute paths, without commas or newlines"}]})"},
  };
  for (const auto& c : cases) {
    auto r = admin("PUT", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(test::file_text(data_file("config.json")), before);
  EXPECT_TRUE(audit_entries(AuditKind::kConfigChange).empty());
  EXPECT_EQ(parse_json(admin("GET").body)["config"]["hostLabel"], "kept");
}

TEST_F(SettingsRoutes, AdminPutWritesTheFileAppliesAtOnceAndRecordsTheChange) {
  test::put_file(data_file("config.json"), R"({"remote": true, "hostLabel": "old"})");
  start({.env = {{"QUARLO_HOST_LABEL", std::nullopt}}});

  auto r = admin("PUT", R"({"hostLabel": "desk", "previewPorts": [3000], "keepAwake": " off ",
                           "allowedOrigins": ["https://x"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = parse_json(r.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["restartRequired"], Json::array({"previewPorts"}));
  EXPECT_EQ(answer["config"]["hostLabel"], "desk");
  EXPECT_EQ(answer["config"]["keepAwake"], "off");
  EXPECT_EQ(answer["config"]["previewPorts"], Json::array({3000}));
  EXPECT_EQ(test::file_text(data_file("config.json")),
            "{\n  \"hostLabel\": \"desk\",\n  \"keepAwake\": \" off \",\n  \"previewPorts\": [\n"
            "    3000\n  ],\n  \"remote\": true\n}");

  // The daemon's own environment changed: the host label a phone sees, and
  // the keep-awake setting.
  auto info = parse_json(device(kFull, "GET", "/info").body);
  EXPECT_EQ(info["label"], "desk");
  EXPECT_EQ(info["keepAwake"]["setting"], "off");
  EXPECT_EQ(info["keepAwake"]["state"], "off");

  auto entries = audit_entries(AuditKind::kConfigChange);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "token");
  EXPECT_EQ(entries[0].role, "full");
  EXPECT_EQ(entries[0].detail, parse_json(R"({"changes": {
    "hostLabel": {"from": "old", "to": "desk"},
    "keepAwake": {"from": "on-ac-only", "to": "off"},
    "previewPorts": {"from": [], "to": [3000]}}})"));

  // The same ports again: nothing shown changes, yet a restart is named.
  r = admin("PUT", R"({"previewPorts": [3000]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body)["restartRequired"], Json::array({"previewPorts"}));
  r = admin("PUT", R"({"allowedOrigins": "ignored"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body)["restartRequired"], Json::array());
  EXPECT_EQ(audit_entries(AuditKind::kConfigChange).size(), 1u);
  EXPECT_EQ(test::file_text(data_file("config.json")).find("allowedOrigins"), std::string::npos);
}

TEST_F(SettingsRoutes, KeepAwakeForEachRole) {
  start();
  for (const Phone* p : {&kOperate, &kView}) {
    auto get = device(*p, "GET", "/keep-awake");
    ASSERT_EQ(get.status, 200) << get.body;
    EXPECT_EQ(parse_json(get.body)["canEdit"], false) << p->id;
    for (const char* body : {R"({"keepAwake": "on"})", "[]"}) {
      auto put = device(*p, "PUT", "/keep-awake", body);
      EXPECT_EQ(put.status, 403) << p->id;
      EXPECT_EQ(put.body, R"({"error":"role: computer settings not permitted"})");
    }
  }
  auto get = device(kFull, "GET", "/keep-awake");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body,
            R"({"canEdit":true,"holdMinutesRange":{"max":1440,"min":1},"locked":[],)"
            R"("settings":{"keepAwake":"on-ac-only","keepAwakeHoldMinutes":30,"keepAwakeMode":"activity"},)"
            R"("status":{"busy":0,"holdMinutes":30,"mode":"activity","setting":"on-ac-only","state":"idle","viewers":0}})");
  EXPECT_EQ(device(kFull, "GET", "/info").status, 200);
  HttpCall unsigned_call{.method = "GET", .target = "/keep-awake"};
  EXPECT_EQ(test::http_call(daemon_->port(), unsigned_call).status, 401);
}

TEST_F(SettingsRoutes, KeepAwakePutChecksInItsOwnOrderThenApplies) {
  start();
  const Answer cases[] = {
      {"\"on\"", 400, R"({"error":"expected an object"})"},
      {"{}", 400, R"({"error":"nothing to change"})"},
      {R"({"keepAwake": "on", "audit": true})", 400, R"({"error":"'audit' is not an editable setting"})"},
      {R"({"keepAwakeHoldMinutes": 0})", 400,
       R"({"error":"invalid config","fields":[{"field":"keepAwakeHoldMinutes","message":"must be a whole number of minutes from 1 to 1440"}]})"},
  };
  for (const auto& c : cases) {
    auto r = device(kFull, "PUT", "/keep-awake", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(test::file_text(data_file("config.json")), "(missing)");

  auto r = device(kFull, "PUT", "/keep-awake", R"({"keepAwakeMode": "always", "keepAwakeHoldMinutes": 1440})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = parse_json(r.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["canEdit"], true);
  EXPECT_EQ(answer["settings"], parse_json(R"({"keepAwake": "on-ac-only", "keepAwakeHoldMinutes": 1440,
                                          "keepAwakeMode": "always"})"));
  EXPECT_EQ(answer["status"]["mode"], "always");
  EXPECT_EQ(parse_json(admin("GET").body)["config"]["keepAwakeMode"], "always");
  auto entries = audit_entries(AuditKind::kConfigChange);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, kFull.id);
  EXPECT_EQ(entries[0].role, "full");
}

TEST_F(SettingsRoutes, TheTwentyFirstKeepAwakeChangeInAMinuteIsRefused) {
  start();
  for (int i = 0; i < 20; ++i) {
    // Refused bodies count too.
    auto r = device(kBusy, "PUT", "/keep-awake", i % 2 ? "{}" : R"({"keepAwake": "on"})");
    ASSERT_NE(r.status, 429) << "change " << i + 1;
  }
  auto r = device(kBusy, "PUT", "/keep-awake", R"({"keepAwakeHoldMinutes": "bad"})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"slow down"})");
  EXPECT_EQ(device(kFull, "PUT", "/keep-awake", R"({"keepAwake": "on"})").status, 200)
      << "another device has its own count";
}

TEST_F(SettingsRoutes, InfoDescribesThisComputer) {
  start({.env = {{"QUARLO_HOST_LABEL", "lab-box"}}});
  auto r = device(kView, "GET", "/info");
  ASSERT_EQ(r.status, 200) << r.body;
  Json info = parse_json(r.body);
  std::string host_id_text, public_key;
  {
    test::ScopedEnv env("HOME", home_.path());
    host_id_text = host_id();
    auto pk = host_key().public_key();
    public_key = base64url_encode(pk.data(), pk.size());
  }
  EXPECT_EQ(info["hostId"], host_id_text);
  EXPECT_EQ(info["hostPublicKey"], public_key);
  EXPECT_EQ(public_key.size(), 43u);
  EXPECT_EQ(info["features"], Json::array({"feedback_submit"}));
  EXPECT_EQ(info["label"], "lab-box");
  EXPECT_EQ(info["version"], kVersion);
  EXPECT_EQ(info["reachUrl"], nullptr) << "no remote access";
  EXPECT_TRUE(info["lanAddresses"].is_array());
  for (const auto& a : info["lanAddresses"]) EXPECT_TRUE(a.is_string());
  EXPECT_EQ(info["keepAwake"], parse_json(R"({"busy": 0, "canEdit": false, "holdMinutes": 30,
    "mode": "activity", "setting": "on-ac-only", "state": "idle", "viewers": 0})"));
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"features", "hostId", "hostPublicKey", "keepAwake",
                                            "label", "lanAddresses", "reachUrl", "version"}));
  EXPECT_EQ(parse_json(device(kFull, "GET", "/info").body)["keepAwake"]["canEdit"], true);
}

TEST_F(SettingsRoutes, StartUpHousekeepingRunsBeforeTheDaemonServes) {
  const std::string day = "2001-02-03";
  AuditEntry old;
  old.ts = day + "T10:00:00Z";
  old.actor = "dev";
  old.role = "full";
  old.kind = AuditKind::kSessionKill;
  old.detail = Json::object();
  old.seq = 1;
  const std::string plain = json::encode(old);
  test::put_file(data_file("audit/" + day + ".jsonl"), plain + "\n");
  const std::string recent = now_iso8601().substr(0, 10);
  old.ts = recent + "T00:00:01Z";
  test::put_file(data_file("audit/" + recent + ".jsonl"), json::encode(old) + "\n");
  test::put_file(data_file("recordings/a.cast"), "x");
  test::put_file(data_file("host-key"), std::string(32, 'k'), 0644);
  ASSERT_EQ(::chmod((home_.path() + "/.quarlo").c_str(), 0755), 0);

  start();
  const std::string out = daemon_->out();
  EXPECT_NE(out.find("removed the session recordings left by a previous version\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("audit: removed the " + day + " log (older than the retention)\n"),
            std::string::npos) << out;
  EXPECT_LT(out.find("audit: removed the"), out.find("listening on")) << "before serving";
  EXPECT_EQ(test::file_mode(home_.path() + "/.quarlo"), 0700u);
  EXPECT_EQ(test::file_mode(data_file("host-key")), 0600u);
  EXPECT_EQ(test::file_text(data_file("audit/" + day + ".jsonl")), "(missing)");
  std::string today_file = test::file_text(data_file("audit/" + recent + ".jsonl"));
  EXPECT_EQ(today_file.rfind("e1:", 0), 0u) << "the plain line was sealed: " << today_file;
  EXPECT_EQ(test::file_text(data_file("audit/.recording")), "on");
  EXPECT_EQ(audit_entries(AuditKind::kAuditPrune).size(), 1u);
}

// ---- the administrator's lock, on the route table in memory ----

class LockedSettingsRoutes : public testing::Test {
 protected:
  LockedSettingsRoutes() {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(apply_admin_policy(parse_json(R"({"audit": true, "allowedRoots": ["/srv"]})")));
    testing::internal::GetCapturedStdout();
    DeviceTable t;
    DeviceRecord r;
    r.id = kFull.id;
    r.createdAt = "2024-01-01T00:00:00Z";
    r.publicKey = DeviceKey(kFull.seed).public_text();
    t.devices[r.id] = r;
    state_ = std::make_shared<AppState>("tok", std::move(t));
  }

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body,
                    bool as_admin) {
    Request req;
    req.method = method;
    req.target = path;
    req.peer = PeerAddress::v4({127, 0, 0, 1});
    if (as_admin) {
      req.headers.add("authorization", "Bearer tok");
    } else {
      for (auto& [n, v] : DeviceKey(kFull.seed).signed_headers(kFull.id, method, path,
                                                               test::now_ms_text(),
                                                               test::next_nonce()))
        req.headers.add(n, v);
    }
    req.headers.add("content-type", "application/json");
    req.body = body;
    return build_router(state_).handle(req);
  }

  test::TempHome home_;
  test::SettingsEnv env_;
  std::shared_ptr<AppState> state_;
};

TEST_F(LockedSettingsRoutes, LockedKeysAreRefusedBeforeAnyOtherCheck) {
  auto get = call("GET", "/admin/config", "", true);
  ASSERT_EQ(get.status, 200u);
  EXPECT_EQ(parse_json(get.body)["locked"], Json::array({"audit", "allowedRoots"}));

  const std::string locked =
      R"({"error":"set by your administrator and cannot be changed here","fields":["allowedRoots","audit"]})";
  for (const char* body : {R"({"audit": true, "allowedRoots": ["/srv"]})",
                           R"({"audit": "x", "restoreAgents": 1, "allowedRoots": 5})"}) {
    auto r = call("PUT", "/admin/config", body, true);
    EXPECT_EQ(r.status, 403u) << body;
    EXPECT_EQ(r.body, locked) << body;
  }
  auto one = call("PUT", "/admin/config", R"({"audit": false, "usageReport": false})", true);
  EXPECT_EQ(one.status, 403u);
  EXPECT_EQ(one.body,
            R"({"error":"set by your administrator and cannot be changed here","fields":["audit"]})");
  EXPECT_EQ(test::file_text(config_json_path()), "(missing)") << "nothing written";

  // Unlocked keys still change.
  EXPECT_EQ(call("PUT", "/admin/config", R"({"usageReport": false})", true).status, 200u);

  // On /keep-awake the key check comes first: a locked key that is not a
  // keep-awake key is simply not editable there.
  auto ka = call("PUT", "/keep-awake", R"({"audit": true})", false);
  EXPECT_EQ(ka.status, 400u);
  EXPECT_EQ(ka.body, R"({"error":"'audit' is not an editable setting"})");
  auto get_ka = call("GET", "/keep-awake", "", false);
  EXPECT_EQ(parse_json(get_ka.body)["locked"], Json::array()) << "no keep-awake key can be locked";
}

}  // namespace
}  // namespace quarlo
