// The administrator routes against the real daemon on a loopback port:
// status, the admin token and its rotation, lockouts, the capability
// catalogue and the logs. Lockouts from several addresses and the passing
// of time are tested on the route table in memory with clocks that move
// only when told.
#include "server/admin_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "server/admin_status.h"
#include "server/app_state.h"
#include "foundation/audit.h"
#include "auth/device_store.h"
#include "foundation/home.h"
#include "lib/digest.h"
#include "auth/pairing.h"
#include "daemon/server.h"
#include "session_backend/session_services.h"
#include "support/audit_entries.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/fake_time.h"
#include "support/fake_tunnel.h"
#include "support/host_harness.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/test_support.h"
#include "lib/version.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::DaemonProcess;
using test::DeviceKey;
using test::HttpCall;
using test::HttpReply;
using test::parse_json;

constexpr std::uint8_t kPhoneSeed = 31;
constexpr const char* kPhoneId = "phone-1";

// The member names of a JSON object as its text lists them; with a path,
// those of the object found by following it (keys, and indexes in arrays).
std::vector<std::string> member_order(const std::string& text,
                                      std::vector<std::string> path = {}) {
  auto j = json::OrderedJson::parse(text);
  for (const auto& step : path)
    j = j.is_array() ? json::OrderedJson(j.at(std::stoul(step))) : json::OrderedJson(j.at(step));
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  return names;
}

class AdminRoutes : public testing::Test {
 protected:
  AdminRoutes() {
    test::ScopedEnv env("HOME", home_.path());
    DeviceTable t;
    for (const char* id : {kPhoneId, "phone-2"}) {
      DeviceRecord r;
      r.id = id;
      r.createdAt = "2024-01-01T00:00:00Z";
      r.publicKey = DeviceKey(kPhoneSeed).public_text();
      t.devices[r.id] = r;
    }
    EXPECT_TRUE(save_device_keys(t));
  }

  // The daemon listens on the port that PORT names, as the service runs it.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    port_ = test::free_loopback_port();
    env["PORT"] = std::to_string(port_);
    daemon_ = std::make_unique<DaemonProcess>(
        home_.path(), DaemonProcess::Options{.args = {"--port", std::to_string(port_)},
                                             .pick_port = false,
                                             .env = std::move(env)});
    token_ = daemon_->admin_token();
  }

  HttpReply admin(const std::string& method, const std::string& target,
                  std::optional<std::string> body = std::nullopt,
                  std::optional<std::string> token = std::nullopt) {
    HttpCall c{.method = method, .target = target, .body = std::move(body)};
    c.headers = {{"Authorization", "Bearer " + token.value_or(token_)}};
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    return test::http_call(port_, c);
  }
  HttpReply bare(const std::string& method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return test::http_call(port_, HttpCall{.method = method, .target = target, .headers = headers});
  }
  HttpReply phone(const std::string& path) {
    HttpCall c{.method = "GET", .target = path};
    c.headers = DeviceKey(kPhoneSeed).signed_headers(kPhoneId, "GET", path, test::now_ms_text(),
                                                     test::next_nonce());
    return test::http_call(port_, c);
  }
  std::vector<AuditEntry> audit_entries(AuditKind kind) {
    test::ScopedEnv env("HOME", home_.path());
    return test::audit_entries_of(kind);
  }
  std::string data_file(const std::string& name) const {
    return home_.path() + "/.quarlo/" + name;
  }

  test::TempDir home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string token_;
};

// ---- status ----

TEST_F(AdminRoutes, StatusDescribesTheDaemonWithMembersInByteOrder) {
  test::TempDir bin;
  start({{"QUARLO_AUDIT_DAYS", "7"}});
  // A quick tunnel to this daemon's port, running before the first look.
  test::FakeTunnel tunnel(bin.path(), "cloudflared", "http://127.0.0.1:" + std::to_string(port_));

  auto r = admin("GET", "/admin/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(member_order(r.body),
            (std::vector<std::string>{"adminLoopback", "audit", "devices", "devicesRev",
                                      "keepAwake", "pid", "previewPort", "previewTunnel",
                                      "running", "sessions", "tunnel", "tunnelDetected",
                                      "uptimeMs", "version"}));
  Json s = parse_json(r.body);
  EXPECT_EQ(member_order(r.body, {"audit"}),
            (std::vector<std::string>{"enabled", "failedWrites", "lastError", "lastErrorAt",
                                      "retentionDays", "timezone"}));
  EXPECT_EQ(s["audit"], parse_json(R"({"enabled": true, "failedWrites": 0, "lastError": null,
      "lastErrorAt": null, "retentionDays": 7, "timezone": "UTC"})"));
  EXPECT_EQ(s["adminLoopback"], true);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["version"], kVersion);
  EXPECT_EQ(s["pid"], daemon_->pid());
  EXPECT_EQ(s["devices"], 2);
  EXPECT_EQ(s["devicesRev"], 0);
  EXPECT_EQ(s["previewPort"], 0);
  EXPECT_EQ(s["previewTunnel"], nullptr);
  EXPECT_EQ(s["tunnel"], nullptr);
  EXPECT_EQ(s["tunnelDetected"], true);
  EXPECT_TRUE(s["uptimeMs"].is_number_unsigned());
  EXPECT_EQ(s["keepAwake"]["setting"], "on-ac-only");
  EXPECT_EQ(s["keepAwake"]["state"], "idle");

  // Within 30 s the scan is not repeated: the tunnel's end is not seen yet.
  tunnel.stop();
  auto again = parse_json(admin("GET", "/admin/status").body);
  EXPECT_EQ(again["tunnelDetected"], true);
  EXPECT_GE(again["uptimeMs"].get<std::uint64_t>(), s["uptimeMs"].get<std::uint64_t>());
}

TEST_F(AdminRoutes, StatusSeesNoTunnelToAnotherPortOrWithoutCloudflared) {
  test::TempDir bin;
  start();
  test::FakeTunnel other_port(bin.path(), "cloudflared",
                              "http://localhost:" + std::to_string(port_ + 1));
  test::FakeTunnel other_program(bin.path(), "tunnel-helper",
                                 "http://localhost:" + std::to_string(port_));
  auto r = admin("GET", "/admin/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["tunnelDetected"], false);
}

TEST_F(AdminRoutes, StatusIsOnlyForTheAdminTokenFromThisComputer) {
  start();
  EXPECT_EQ(bare("GET", "/admin/status").status, 401);
  HttpCall c{.method = "GET", .target = "/admin/status"};
  c.headers = {{"Authorization", "Bearer " + token_}, {"X-Quarlo-Channel", "e2e"}};
  auto r = test::http_call(port_, c);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"admin API is loopback-only"})");
  // A paired phone's signature is no admin credential, even from here.
  EXPECT_EQ(phone("/admin/status").status, 401);
}

TEST_F(AdminRoutes, StatusCountsTheLiveSessions) {
  test::ScopedEnv env("HOME", home_.path());
  test::RunningHost a({.id = "s1"});
  test::RunningHost b({.id = "s2"});
  start();
  auto r = admin("GET", "/admin/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["sessions"], 2);
}

// The count is kept for 35 s, and a session start or end clears it so the
// next status counts afresh.
TEST(AdminStatusSessions, TheCountIsKeptUntilClearedOrOld) {
  test::TempHome home;
  test::FakeTime time;
  AppStateOptions options;
  options.clocks = time.clocks();
  AppState state("t", DeviceTable{}, std::move(options));
  wire_session_services(state);
  EXPECT_EQ(live_session_count(state), 0u);
  test::RunningHost host({.id = "s1"});
  time.advance(34999ms);
  EXPECT_EQ(live_session_count(state), 0u);  // still the first count
  state.session_count.clear();               // what starting a session does
  EXPECT_EQ(live_session_count(state), 1u);
  test::RunningHost second({.id = "s2"});
  time.advance(35s);
  EXPECT_EQ(live_session_count(state), 2u);  // too old: counted again
}

// ---- the admin token ----

TEST_F(AdminRoutes, RotationHandsOutANewTokenAndAPairingPayloadAndTheOldOneStopsWorking) {
  start();
  const std::string first = token_;
  auto shown = admin("GET", "/admin/token");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, R"({"token":")" + first + R"("})");

  auto r = admin("POST", "/admin/token/rotate");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member_order(r.body), (std::vector<std::string>{"qr", "token"}));
  Json answer = parse_json(r.body);
  const std::string second = answer["token"];
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_EQ(daemon_->admin_token(), second);  // saved
  const Json& qr = answer["qr"];
  EXPECT_EQ(member_order(r.body, {"qr"}),
            (std::vector<std::string>{"hid", "hk", "pair", "url", "v"}));
  EXPECT_EQ(qr["v"], 1);
  const std::string url = qr["url"];
  EXPECT_TRUE(url.starts_with("ws://")) << url;
  EXPECT_TRUE(url.ends_with(":" + std::to_string(port_) + "/ws")) << url;
  EXPECT_EQ(qr["hk"].get<std::string>().size(), 43u);
  EXPECT_EQ(qr["hid"], test::file_text(data_file("host-id")).substr(0, 36));

  // At once: the old token is refused, the new one works.
  auto old = admin("GET", "/admin/token", std::nullopt, first);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body, R"({"error":"unauthorized"})");
  auto now_shown = admin("GET", "/admin/token", std::nullopt, second);
  EXPECT_EQ(now_shown.body, R"({"token":")" + second + R"("})");

  // Again, with a body, which changes nothing: another token, another code.
  auto r2 = admin("POST", "/admin/token/rotate", R"({"ignored": true})", second);
  ASSERT_EQ(r2.status, 200) << r2.body;
  Json answer2 = parse_json(r2.body);
  EXPECT_NE(answer2["token"], second);
  EXPECT_NE(answer2["qr"]["pair"], qr["pair"]);
  EXPECT_EQ(admin("GET", "/admin/token", std::nullopt, second).status, 401);

  // Both codes are redeemable: their hashes are in the pairing store.
  test::ScopedEnv env("HOME", home_.path());
  auto entries = load_pairing_entries();
  ASSERT_EQ(entries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& code = i == 0 ? qr["pair"] : answer2["qr"]["pair"];
    EXPECT_EQ(entries[i].codeHash, sha256_hex(code.get<std::string>()));
    EXPECT_EQ(entries[i].label, "rotate");
    EXPECT_EQ(entries[i].deviceTtlDays, std::nullopt);
    EXPECT_EQ(entries[i].allowedRoots, std::nullopt);
  }
  auto rotations = audit_entries(AuditKind::kTokenRotate);
  ASSERT_EQ(rotations.size(), 2u);
  for (const auto& e : rotations) {
    EXPECT_EQ(e.actor, "token");
    EXPECT_EQ(e.role, "full");
    EXPECT_EQ(e.session, std::nullopt);
    EXPECT_EQ(e.detail, Json::object());
  }
}

TEST_F(AdminRoutes, WithTheTokenVariableSetRotationAnswersTheTokenThatWorks) {
  const std::string fixed = "fixed-token-from-the-environment";
  start({{"QUARLO_TOKEN", fixed}});
  token_ = fixed;
  auto r = admin("POST", "/admin/token/rotate");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["token"], fixed);
  EXPECT_EQ(admin("GET", "/admin/token").body, R"({"token":")" + fixed + R"("})");
}

TEST_F(AdminRoutes, ARotationThatCannotSaveChangesNothing) {
  start();
  // The token file turns into a folder: it can no longer be replaced.
  ASSERT_EQ(::unlink(data_file("token").c_str()), 0);
  ASSERT_EQ(::mkdir(data_file("token").c_str(), 0700), 0);
  auto r = admin("POST", "/admin/token/rotate");
  EXPECT_EQ(r.status, 500);
  Json body = parse_json(r.body);
  ASSERT_TRUE(body["error"].is_string()) << r.body;
  EXPECT_NE(body["error"].get<std::string>(), "");
  EXPECT_EQ(admin("GET", "/admin/token").status, 200);  // the old token still works
  EXPECT_TRUE(audit_entries(AuditKind::kTokenRotate).empty());
  test::ScopedEnv env("HOME", home_.path());
  EXPECT_TRUE(load_pairing_entries().empty());
}

// ---- lockouts ----

TEST_F(AdminRoutes, ALockedOutAddressIsListedAndCleared) {
  start();
  EXPECT_EQ(admin("GET", "/admin/auth/lockouts").body, R"({"lockouts":[]})");
  auto none = admin("POST", "/admin/auth/unlock");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"cleared":0})");

  // A few failures are counted but lock nothing; the unlock forgets them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bare("GET", "/info").status, 401);
  EXPECT_EQ(admin("GET", "/admin/auth/lockouts").body, R"({"lockouts":[]})");
  EXPECT_EQ(admin("POST", "/admin/auth/unlock", R"({"ip": " 127.0.0.1 "})").body,
            R"({"cleared":1})");

  // Ten lock this address out of the device routes (never out of the admin
  // routes from this computer).
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bare("GET", "/info").status, 401);
  EXPECT_EQ(phone("/info").status, 401);
  auto listed = admin("GET", "/admin/auth/lockouts");
  ASSERT_EQ(listed.status, 200);
  Json list = parse_json(listed.body)["lockouts"];
  ASSERT_EQ(list.size(), 1u) << listed.body;
  EXPECT_EQ(member_order(listed.body, {"lockouts", "0"}),
            (std::vector<std::string>{"expiresInSecs", "failures", "ip"}));
  EXPECT_EQ(list[0]["ip"], "127.0.0.1");
  EXPECT_EQ(list[0]["failures"], 10);
  EXPECT_GE(list[0]["expiresInSecs"].get<int>(), 890);
  EXPECT_LE(list[0]["expiresInSecs"].get<int>(), 900);

  auto cleared = admin("POST", "/admin/auth/unlock", R"({"ip": "127.0.0.1"})");
  EXPECT_EQ(cleared.body, R"({"cleared":1})");
  EXPECT_EQ(admin("GET", "/admin/auth/lockouts").body, R"({"lockouts":[]})");
  EXPECT_EQ(phone("/info").status, 200);

  auto unlocks = audit_entries(AuditKind::kAuthUnlock);
  ASSERT_EQ(unlocks.size(), 3u);
  EXPECT_EQ(unlocks[0].detail, parse_json(R"({"cleared": 0, "ip": null})"));
  EXPECT_EQ(unlocks[1].detail, parse_json(R"({"cleared": 1, "ip": "127.0.0.1"})"));
  EXPECT_EQ(unlocks[2].detail, parse_json(R"({"cleared": 1, "ip": "127.0.0.1"})"));
  EXPECT_EQ(unlocks[2].actor, "token");
  EXPECT_EQ(unlocks[2].role, "full");
  EXPECT_EQ(unlocks[2].session, std::nullopt);
}

TEST_F(AdminRoutes, UnlockBodiesThatNameNoAddressClearEverything) {
  start();
  struct Case {
    std::optional<std::string> body;
    std::string content_type;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {R"({})", "application/json"},
      {R"({"ip": "  "})", "application/json"},
      {R"({"ip": 127})", "application/json"},
      {R"(["127.0.0.1"])", "application/json"},
      {R"({"ip": "127.0.0.1")", "application/json"},  // not JSON
      {R"({"ip": "127.0.0.1"})", "text/plain"},       // not declared as JSON
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) bare("GET", "/info");
    HttpCall call{.method = "POST", .target = "/admin/auth/unlock", .body = c.body};
    call.headers = {{"Authorization", "Bearer " + token_}};
    if (!c.content_type.empty()) call.headers.emplace_back("Content-Type", c.content_type);
    auto r = test::http_call(port_, call);
    EXPECT_EQ(r.status, 200) << c.body.value_or("(none)");
    EXPECT_EQ(r.body, R"({"cleared":1})") << c.body.value_or("(none)");
  }
  auto unlocks = audit_entries(AuditKind::kAuthUnlock);
  ASSERT_EQ(unlocks.size(), std::size(cases));
  for (const auto& e : unlocks) EXPECT_EQ(e.detail["ip"], nullptr);
}

TEST_F(AdminRoutes, LockoutRoutesAreOnlyForTheAdminToken) {
  start();
  for (int i = 0; i < 3; ++i) bare("GET", "/info");
  EXPECT_EQ(bare("GET", "/admin/auth/lockouts").status, 401);
  auto refused = bare("POST", "/admin/auth/unlock");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(phone("/admin/auth/lockouts").status, 401);
  // Nothing was cleared by the refused callers.
  EXPECT_EQ(admin("POST", "/admin/auth/unlock").body, R"({"cleared":1})");
}

// In memory, with clocks that move only when told.
class LockoutTable : public testing::Test {
 protected:
  LockoutTable() {
    AppStateOptions options;
    options.clocks = time_.clocks();
    state_ = std::make_shared<AppState>(kToken, DeviceTable{}, std::move(options));
    router_ = std::make_unique<Router>(build_router(state_));
  }
  HttpResponse call(const std::string& method, const std::string& target,
                    std::optional<std::string> body = std::nullopt) {
    Request req;
    req.method = method;
    req.target = target;
    req.peer = PeerAddress::v4({127, 0, 0, 1});
    req.headers.add("authorization", std::string("Bearer ") + kToken);
    if (body) {
      req.headers.add("content-type", "application/json");
      req.body = *body;
    }
    return router_->handle(req);
  }
  void count_failures(FailureLimiter& limiter, const std::string& key, int times, std::uint32_t limit) {
    for (int i = 0; i < times; ++i) limiter.record_failure(key, limit, "failures");
  }

  static constexpr const char* kToken = "admin-token-for-lockout-tests-01";
  test::TempHome home_;
  test::FakeTime time_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;
};

TEST_F(LockoutTable, AnAddressLockedInBothIsListedOnceWithTheLargerFiguresAndEndedOnesAreHidden) {
  auto& bad = state_->auth.bad_credentials;
  auto& replays = state_->auth.replays;
  count_failures(bad, "10.0.0.1", 12, kBadCredentialLimit);  // locked now, 900 s
  count_failures(bad, "10.0.0.2", 10, kBadCredentialLimit);
  time_.advance(100s);
  count_failures(replays, "10.0.0.1", 3, 3);  // locked later: ends 100 s after the first
  count_failures(bad, "10.0.0.3", 4, kBadCredentialLimit);  // counted, not locked
  time_.advance(500ms);
  auto r = call("GET", "/admin/auth/lockouts");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"lockouts":[{"expiresInSecs":899,"failures":12,"ip":"10.0.0.1"},)"
            R"({"expiresInSecs":799,"failures":10,"ip":"10.0.0.2"}]})");

  // 850 s on, the bad-credential lockout of 10.0.0.1 has ended while its
  // replay lockout still runs; 10.0.0.2's has ended too, yet stays stored.
  time_.advance(850s);
  r = call("GET", "/admin/auth/lockouts");
  EXPECT_EQ(r.body, R"({"lockouts":[{"expiresInSecs":49,"failures":3,"ip":"10.0.0.1"}]})");
  EXPECT_EQ(bad.size(), 3u);
}

TEST_F(LockoutTable, UnlockingEverythingCountsEachAddressOnce) {
  auto& bad = state_->auth.bad_credentials;
  auto& replays = state_->auth.replays;
  count_failures(bad, "10.0.0.1", 2, kBadCredentialLimit);
  count_failures(replays, "10.0.0.1", 2, kReplayLimit);
  count_failures(bad, "10.0.0.2", 10, kBadCredentialLimit);
  count_failures(replays, "10.0.0.3", 1, kReplayLimit);
  EXPECT_EQ(call("POST", "/admin/auth/unlock", R"({"ip": "10.0.0.9"})").body, R"({"cleared":0})");
  EXPECT_EQ(call("POST", "/admin/auth/unlock").body, R"({"cleared":3})");
  EXPECT_EQ(bad.size(), 0u);
  EXPECT_EQ(replays.size(), 0u);

  // One address in both limiters is one address cleared.
  count_failures(bad, "10.0.0.1", 2, kBadCredentialLimit);
  count_failures(replays, "10.0.0.1", 2, kReplayLimit);
  count_failures(bad, "10.0.0.2", 1, kBadCredentialLimit);
  EXPECT_EQ(call("POST", "/admin/auth/unlock", R"({"ip": "10.0.0.1"})").body, R"({"cleared":1})");
  EXPECT_EQ(bad.size(), 1u);
  EXPECT_EQ(replays.size(), 0u);
}

// ---- capabilities ----

TEST_F(AdminRoutes, TheCapabilityCatalogueIsTheSameBytesEveryTime) {
  start();
  auto r = admin("GET", "/admin/capabilities");
  ASSERT_EQ(r.status, 200);
  const std::string dash = "\xe2\x80\x94";
  const std::string all = R"(["full","operate","view"])";
  const std::string full = R"(["full"])";
  EXPECT_EQ(
      r.body,
      R"({"capabilities":[)"
      R"({"grantedBy":)" + full + R"(,"hint":"Open a new session, not just join one that exists.","key":"canCreate","label":"Start new sessions"},)"
      R"({"grantedBy":)" + full + R"(,"hint":"Save changes from the file browser.","key":"canWriteFiles","label":"Edit files"},)"
      R"({"grantedBy":)" + full + R"(,"hint":"Screenshot a window, and watch a running simulator.","key":"canCapture","label":"See the screen"},)"
      R"({"grantedBy":)" + full + R"(,"hint":"End a session, not just leave it.","key":"canKill","label":"Close sessions"},)"
      R"({"grantedBy":)" + full + R"(,"hint":"Reach a local web server )" + dash + R"( any port on this computer.","key":"canPreview","label":"Open web preview"},)"
      R"({"grantedBy":)" + all + R"(,"hint":"Read files and git state. Turning this off also stops editing.","key":"canBrowseFiles","label":"Browse files"},)"
      R"({"grantedBy":)" + all + R"(,"hint":"The audit log and usage stats.","key":"canReadHistory","label":"Read history"},)"
      R"({"grantedBy":)" + all + R"(,"hint":"Alerts on this device's lock screen.","key":"canPush","label":"Receive notifications"}],)"
      R"("roles":[)"
      R"({"hint":"Everything )" + dash + R"( type, create and close sessions, edit files, commit.","id":"full","label":"Full"},)"
      R"({"hint":"Type and answer prompts in sessions that already exist. Cannot create or close sessions, edit files, commit, or reach the screen.","id":"operate","label":"Operate"},)"
      R"({"hint":"Watch and read only )" + dash + R"( no input.","id":"view","label":"View"}]})");
  EXPECT_EQ(admin("GET", "/admin/capabilities").body, r.body);
  EXPECT_EQ(r.body.find("canGit"), std::string::npos);
  EXPECT_EQ(bare("GET", "/admin/capabilities").status, 401);
}

// ---- logs ----

TEST_F(AdminRoutes, LogsReturnTheEndOfTheChosenFile) {
  std::string server;
  for (int i = 0; i < 2500; ++i) server += "server line " + std::to_string(i) + "\n";
  test::put_file(data_file("logs/server.log"), server);
  test::put_file(data_file("logs/server.err.log"), "first\r\nsecond\nno line feed");
  start();
  auto lines_of = [](int from, int to) {
    Json a = Json::array();
    for (int i = from; i < to; ++i) a.push_back("server line " + std::to_string(i));
    return a;
  };
  struct Case {
    std::string query;
    Json lines;
    std::string which;
  };
  const Case cases[] = {
      {"", lines_of(2300, 2500), "server"},
      {"?tail=7", lines_of(2493, 2500), "server"},
      {"?tail=%2B7", lines_of(2493, 2500), "server"},
      {"?tail=0", Json::array(), "server"},
      {"?tail=5000", lines_of(500, 2500), "server"},
      {"?tail=18446744073709551615", lines_of(500, 2500), "server"},
      {"?which=ERR", lines_of(2300, 2500), "server"},
      {"?which=server&other=1&other=2", lines_of(2300, 2500), "server"},
      {"?which=err", Json::array({"first", "second", "no line feed"}), "err"},
      {"?which=err&tail=1", Json::array({"no line feed"}), "err"},
      {"?which=tunnel", Json::array(), "tunnel"},  // no cloudflared.log
  };
  for (const auto& c : cases) {
    auto r = admin("GET", "/admin/logs" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(member_order(r.body), (std::vector<std::string>{"lines", "which"}));
    Json body = parse_json(r.body);
    EXPECT_EQ(body["lines"], c.lines) << c.query;
    EXPECT_EQ(body["which"], c.which) << c.query;
  }
}

TEST_F(AdminRoutes, LogFilesOfEveryShape) {
  start();
  struct Case {
    std::string text;
    Json lines;
  };
  const Case cases[] = {
      {"", Json::array()},
      {"\n", Json::array({""})},
      {"only\n", Json::array({"only"})},
      {"ok\n\xff\xfe\n", Json::array()},  // not UTF-8
  };
  for (const auto& c : cases) {
    test::put_file(data_file("logs/cloudflared.log"), c.text);
    auto r = admin("GET", "/admin/logs?which=tunnel");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse_json(r.body)["lines"], c.lines) << testing::PrintToString(c.text);
  }
}

TEST_F(AdminRoutes, ABadLogQueryIsRefusedBeforeTheCaller) {
  start();
  struct Case {
    std::string query;
    std::string text;
  };
  const Case cases[] = {
      {"?tail=1&tail=2", "duplicate field `tail`"},
      {"?which=err&which=tunnel", "duplicate field `which`"},
      {"?tail=-1", "tail: invalid digit found in string"},
      {"?tail=", "tail: cannot parse integer from empty string"},
      {"?tail=99999999999999999999", "tail: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = bare("GET", "/admin/logs" + c.query);  // no credential at all
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + c.text) << c.query;
    EXPECT_TRUE(r.header("content-type").value_or("").starts_with("text/plain")) << c.query;
  }
  EXPECT_EQ(bare("GET", "/admin/logs?tail=3").status, 401);
  HttpCall c{.method = "GET", .target = "/admin/logs"};
  c.headers = {{"Authorization", "Bearer " + token_}, {"X-Quarlo-Channel", "e2e"}};
  EXPECT_EQ(test::http_call(port_, c).status, 403);
}

// The daemon's peak memory, as the kernel counts it.
std::size_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

TEST_F(AdminRoutes, AGigabyteLogIsServedWithoutReadingItWhole) {
  start();
  const std::string path = data_file("logs/server.log");
  std::string end;
  for (int i = 0; i < 300; ++i) end += "entry " + std::to_string(i) + "\n";
  {
    test::put_file(path, "");
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    constexpr long kGiB = 1L << 30;
    ASSERT_EQ(::ftruncate(::fileno(f), kGiB - static_cast<long>(end.size())), 0);
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    ASSERT_EQ(std::fwrite(end.data(), 1, end.size(), f), end.size());
    std::fclose(f);
  }
  EXPECT_EQ(admin("GET", "/admin/status").status, 200);  // warm up the daemon
  const std::size_t before = peak_rss_kib(daemon_->pid());
  auto r = admin("GET", "/admin/logs");
  ASSERT_EQ(r.status, 200);
  Json lines = parse_json(r.body)["lines"];
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0], "entry 100");
  EXPECT_EQ(lines[199], "entry 299");
  // Reading the whole file would have raised the peak by a gigabyte.
  EXPECT_LT(peak_rss_kib(daemon_->pid()), before + 64 * 1024);
}

}  // namespace
}  // namespace quarlo
