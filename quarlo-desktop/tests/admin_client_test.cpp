// The desktop's admin client and its status, audit, settings and lockout
// commands: against a stand-in daemon that records requests and answers,
// stalls or stays silent as told, and against the real in-process daemon.
// Error objects are compared as the page gets them, compact JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/audit.h"
#include "foundation/service_unit.h"
#include "lib/env.h"
#include "lib/json_record.h"
#include "lib/version.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/admin/admin_commands.h"
#include "quarlo-desktop/src/lib/admin/admin_status.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/foreign_listener.h"
#include "support/http_client.h"
#include "support/test_support.h"
#include "bundled_env.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::CannedAnswer;

constexpr const char* kOffline = R"({"kind":"offline","status":null,"message":")"
                                 "This computer's background service is not responding right now."
                                 R"(","fields":null,"detail":")";
constexpr const char* kBadDate = R"({"kind":"internal","status":null,"message":"That date could not be read.",)"
                                 R"("fields":null,"detail":null})";

template <class T>
std::string error_text(const Result<T, AdminCallError>& r) {
  return r ? "(success)" : admin_error_to_json(r.error());
}

// A temporary HOME whose token file holds "tok-1" and whose config.json
// names the port; neither PORT nor QUARLO_TOKEN set.
class AdminClientTest : public testing::Test {
 protected:
  AdminClientTest() { test::put_file(home_.data_dir() + "/token", "tok-1\n"); }

  void point_at(std::uint16_t port) {
    test::put_file(home_.data_dir() + "/config.json", R"({"port":)" + std::to_string(port) + "}");
  }
  // A stand-in every request of which gets the same answer, and the
  // client pointed at it.
  std::unique_ptr<test::AdminStandIn> answering(int status, std::string body,
                                                CannedAnswer::Shape shape = CannedAnswer::Shape::kWhole) {
    auto s = std::make_unique<test::AdminStandIn>(
        [=](const test::ScriptedRequest&) { return CannedAnswer{status, body, shape}; });
    point_at(s->port());
    return s;
  }

  test::TempHome home_;
  test::ScopedEnv port_{"PORT", std::nullopt};
  test::ScopedEnv token_{"QUARLO_TOKEN", std::nullopt};
  std::unique_ptr<DesktopServices> services_ = make_builtin_services();
};

TEST_F(AdminClientTest, RefusalsBecomeTheErrorObjectThePageIsPromised) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":"unauthorized"})",
       R"({"kind":"http","status":401,"message":"unauthorized","fields":null,"detail":null})"},
      {500, "it broke",
       R"({"kind":"http","status":500,"message":"Something went wrong inside the app. Please try again.",)"
       R"("fields":null,"detail":"HTTP 500"})"},
      {400, R"({"error":"invalid config","code":"bad_value","fields":[{"field":"keepAwake"}]})",
       R"({"kind":"http","status":400,"message":"invalid config","fields":[{"field":"keepAwake"}],)"
       R"("detail":null,"code":"bad_value"})"},
      // A code that is not text is left out; fields of any type, null too.
      {409, R"({"error":"busy","code":7,"fields":null})",
       R"({"kind":"http","status":409,"message":"busy","fields":null,"detail":null})"},
      {502, R"({"error":5})",
       R"({"kind":"http","status":502,"message":"Something went wrong inside the app. Please try again.",)"
       R"("fields":null,"detail":"HTTP 502"})"},
  };
  for (const auto& c : cases) {
    auto stub = answering(c.status, c.body);
    EXPECT_EQ(error_text(desktop_admin_get("/config", kAdminCallTimeout)), c.want) << c.body;
    EXPECT_EQ(error_text(desktop_admin_send("POST", "/config", Json::object())), c.want) << c.body;
  }
}

TEST_F(AdminClientTest, SuccessesGiveTheBodyOrNullAndAreNeverInspected) {
  struct Case {
    int status;
    std::string body;
    Json want;
  };
  const std::vector<Case> cases = {
      {200, "", nullptr},
      {204, "", nullptr},
      {200, "not json", nullptr},
      {201, R"({"error":"x"})", Json{{"error", "x"}}},
      {200, R"( {"a":[1,2]} )", Json{{"a", {1, 2}}}},
  };
  for (const auto& c : cases) {
    auto stub = answering(c.status, c.body);
    auto r = desktop_admin_get("/x", kAdminCallTimeout);
    ASSERT_TRUE(r) << c.status << " " << c.body << ": " << error_text(r);
    EXPECT_TRUE(json::same_value(*r, c.want)) << c.body;
  }
  // A body cut short is never parsed: its beginning may read as another value.
  auto cut = answering(200, "12345", CannedAnswer::Shape::kHeadThenStall);
  auto r = desktop_admin_get("/x", 500ms);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(r->is_null());
}

TEST_F(AdminClientTest, ARedirectIsARefusalAndItsTargetNeverHearsOfIt) {
  test::AdminStandIn second([](const test::ScriptedRequest&) { return CannedAnswer{200, "{}"}; });
  test::ScriptedHttpServer first([&](const test::ScriptedRequest&, int fd) {
    test::write_all(fd, test::http_answer(302, {{"Location", "http://127.0.0.1:" + std::to_string(second.port()) +
                                                                 "/admin/status"}},
                                          ""));
  });
  point_at(first.port());
  EXPECT_EQ(error_text(desktop_admin_get("/status", kAdminCallTimeout)),
            R"({"kind":"http","status":302,"message":"Something went wrong inside the app. Please try again.",)"
            R"("fields":null,"detail":"HTTP 302"})");
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(second.requests().empty());
}

TEST_F(AdminClientTest, NoDaemonIsOfflineAtOnceAndASilentOneAfterItsLimit) {
  point_at(test::free_loopback_port());
  for (const auto& r : {desktop_admin_get("/status", kAdminCallTimeout),
                        desktop_admin_send("DELETE", "/audit/2024-05-07", std::nullopt)})
    EXPECT_EQ(error_text(r), std::string(kOffline) + "background service unreachable: Connection refused\"}");

  auto silent = answering(200, "{}", CannedAnswer::Shape::kSilent);
  struct Timed {
    std::string what;
    std::function<std::string()> call;
    std::chrono::milliseconds limit;
  };
  const std::vector<Timed> timed = {
      {"send", [] { return error_text(desktop_admin_send("POST", "/auth/unlock", Json::object())); }, 4000ms},
      {"status", [] { return error_text(fetch_admin_status()); }, 1800ms},
  };
  for (const auto& t : timed) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.call(), std::string(kOffline) + "background service unreachable: timed out\"}") << t.what;
    const auto took = std::chrono::steady_clock::now() - start;
    // Loosely: not before the limit, and well before the next one up.
    EXPECT_GE(took, t.limit - 50ms) << t.what;
    EXPECT_LT(took, t.limit + 2000ms) << t.what;
  }
}

TEST_F(AdminClientTest, AnotherUsersListenerNeverGetsTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::ForeignListener other;
  point_at(other.port());
  const std::string want = std::string(kOffline) + "port " + std::to_string(other.port()) +
                           " is held by another user's program; not sending the admin token\"}";
  EXPECT_EQ(error_text(desktop_admin_get("/status", kAdminCallTimeout)), want);
  EXPECT_EQ(error_text(admin_auth_unlock(*services_)), want);
  EXPECT_TRUE(other.untouched());
}

TEST_F(AdminClientTest, TheTokenIsReadAtEveryCallTrimmedAndNeverSentWhenUnusable) {
  auto stub = answering(200, "{}");
  struct Case {
    std::string file;
    std::string sent;
  };
  for (const auto& c : std::vector<Case>{{"tok-1\n", "Bearer tok-1"},
                                         {"\xc2\xa0 tok-2\t\r\n\xc2\xa0", "Bearer tok-2"},
                                         {"tok 3", "Bearer tok 3"}}) {
    test::put_file(home_.data_dir() + "/token", c.file);
    const auto before = stub->requests().size();
    ASSERT_TRUE(desktop_admin_get("/status", kAdminCallTimeout));
    const auto seen = stub->requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().header("Authorization"), c.sent);
  }
  {
    test::ScopedEnv env("QUARLO_TOKEN", " from-env ");
    ASSERT_TRUE(desktop_admin_get("/status", kAdminCallTimeout));
    EXPECT_EQ(stub->requests().back().header("Authorization"), "Bearer from-env");
  }
  const auto sent = stub->requests().size();

  // Control bytes cannot go into a header: refused before any connection.
  test::put_file(home_.data_dir() + "/token", "to\x01k");
  EXPECT_EQ(error_text(desktop_admin_get("/status", kAdminCallTimeout)),
            std::string(kOffline) + "background service unreachable: invalid header value\"}");
  test::put_file(home_.data_dir() + "/token", "\xff\xfe");
  EXPECT_EQ(error_text(desktop_admin_get("/status", kAdminCallTimeout)),
            R"({"kind":"internal","status":null,"message":"Something went wrong inside the app. Please try again.",)"
            R"("fields":null,"detail":"cannot read ~/.quarlo/token: not valid UTF-8"})");
  ::unlink((home_.data_dir() + "/token").c_str());
  EXPECT_EQ(error_text(admin_read(*services_, "/config")),
            R"({"kind":"internal","status":null,"message":"Something went wrong inside the app. Please try again.",)"
            R"("fields":null,"detail":"cannot read ~/.quarlo/token: No such file or directory"})");
  EXPECT_EQ(stub->requests().size(), sent) << "nothing reached the daemon";
}

TEST_F(AdminClientTest, RequestsCarryABodyOnlyWithItsContentType) {
  auto stub = answering(200, "{}");
  ASSERT_TRUE(admin_read(*services_, "/config"));
  ASSERT_TRUE(admin_set_config(*services_, Json{{"audit", false}}));
  ASSERT_TRUE(admin_set_config(*services_, nullptr));
  ASSERT_TRUE(admin_auth_unlock(*services_));
  ASSERT_TRUE(admin_delete_audit_day(*services_, "2024-05-07"));
  const auto seen = stub->requests();
  ASSERT_EQ(seen.size(), 5u);
  struct Want {
    std::string method, target, body;
    bool json;
  };
  const std::vector<Want> want = {{"GET", "/admin/config", "", false},
                                  {"PUT", "/admin/config", R"({"audit":false})", true},
                                  {"PUT", "/admin/config", "null", true},
                                  {"POST", "/admin/auth/unlock", "{}", true},
                                  {"DELETE", "/admin/audit/2024-05-07", "", false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method) << i;
    EXPECT_EQ(seen[i].target, want[i].target) << i;
    EXPECT_EQ(seen[i].body, want[i].body) << i;
    EXPECT_EQ(seen[i].header("Content-Type").has_value(), want[i].json) << i;
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer tok-1") << i;
    if (!want[i].json) {
      EXPECT_EQ(seen[i].header("Content-Length").value_or("0"), "0") << i;
    }
  }
}

TEST_F(AdminClientTest, ThePortComesFromConfigThenTheInstalledServiceThenTheEnvironmentThenTheDefault) {
  EXPECT_EQ(config_json_port(R"({"port":40000})"), 40000);
  for (const char* bad : {R"({"port":"40000"})", R"({"port":40000.0})", R"({"port":4e4})", R"({"port":0})",
                          R"({"port":70000})", R"({"port":-1})", R"({"port":null})", "{}", "[40000]", "not json",
                          R"({"port":40000,"port":40001})"})
    EXPECT_EQ(config_json_port(bad), std::nullopt) << bad;

  test::put_file(home_.data_dir() + "/config.json", R"({"port":40000})");
  EXPECT_EQ(daemon_port(), 40000);
  test::put_file(home_.data_dir() + "/config.json", R"({"port":70000})");
  EXPECT_EQ(daemon_port(), 38787);
  // What `quarlo start` installed comes before PORT.
  test::put_file(port_file_path(), "41000\n");
  {
    test::ScopedEnv env("PORT", "41234");
    EXPECT_EQ(daemon_port(), 41000);
  }
  ::unlink(port_file_path().c_str());
  {
    test::ScopedEnv env("PORT", "41234");
    EXPECT_EQ(daemon_port(), 41234);
    EXPECT_EQ(services_->daemon_port(), 41234);
  }
  ::unlink((home_.data_dir() + "/config.json").c_str());
  EXPECT_EQ(daemon_port(), 38787);
}

// ---- the status ----

constexpr const char* kUsualStatus =
    R"({"running":true,"version":"0.7.55","pid":4242,"uptimeMs":1500,"adminLoopback":true,"sessions":2,)"
    R"("devices":1,"devicesRev":17,"tunnel":null,"tunnelDetected":false,"previewPort":38788,)"
    R"("previewTunnel":null,"keepAwake":{"mode":"activity","active":true},"audit":{"enabled":true}})";

TEST_F(AdminClientTest, TheUsualStatusIsWrittenBackInThePagesOrder) {
  auto stub = answering(200, kUsualStatus);
  auto reply = admin_status(*services_);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(*reply,
            R"({"running":true,"version":"0.7.55","pid":4242,"uptimeMs":1500,"port":null,"bind":null,"tls":null,)"
            R"("adminLoopback":true,"permsOk":null,"sessions":2,"devices":1,"tunnel":null,"tunnelDetected":false,)"
            R"("previewPort":38788,"previewTunnel":null,"keepAwake":{"active":true,"mode":"activity"},)"
            R"("devicesRev":17})");
  EXPECT_EQ(stub->requests().at(0).target, "/admin/status");

  auto bare = answering(200, R"({"running":false,"version":"1","keepAwake":null,"pid":12})");
  auto r = admin_status(*services_);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, R"({"running":false,"version":"1","pid":12,"uptimeMs":null,"port":null,"bind":null,"tls":null,)"
                R"("adminLoopback":null,"permsOk":null,"sessions":null,"devices":null,"tunnel":null,)"
                R"("tunnelDetected":null,"previewPort":null,"previewTunnel":null})");
}

TEST_F(AdminClientTest, AStatusThatBreaksTheRulesIsAnInternalFailureNamingTheKey) {
  struct Case {
    std::string body;
    std::string key;  // the detail names it
  };
  const std::vector<Case> cases = {
      {R"({"version":"1"})", "running"},
      {R"({"running":true})", "version"},
      {R"({"running":true,"version":null})", "version"},
      {R"({"running":true,"version":"1","previewPort":70000})", "previewPort"},
      {R"({"running":true,"version":"1","sessions":-1})", "sessions"},
      {R"({"running":true,"version":"1","pid":12.5})", "pid"},
      {R"({"running":true,"version":"1","port":40000.0})", "port"},
      {R"({"running":true,"version":"1","uptimeMs":1e3})", "uptimeMs"},
      {R"({"running":"yes","version":"1"})", "running"},
      {"", "null"},
      {"[true,\"1\"]", "sequence"},
  };
  for (const auto& c : cases) {
    auto stub = answering(200, c.body);
    auto r = fetch_admin_status();
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, "internal") << c.body;
    EXPECT_EQ(r.error().message, kAdminInternalMessage) << c.body;
    const std::string detail = r.error().detail.value_or("");
    EXPECT_EQ(detail.rfind("bad status body: ", 0), 0u) << detail;
    EXPECT_NE(detail.find(c.key), std::string::npos) << detail;
    EXPECT_FALSE(r.error().status || r.error().fields || r.error().code) << c.body;
  }
  // A refusal stays the client's.
  auto refused = answering(401, R"({"error":"unauthorized"})");
  EXPECT_EQ(error_text(admin_status(*services_)),
            R"({"kind":"http","status":401,"message":"unauthorized","fields":null,"detail":null})");
}

// ---- the audit, settings and lockout commands ----

TEST_F(AdminClientTest, AuditDayPathsAndTheDayCheck) {
  auto stub = answering(200, R"({"entries":[]})");
  struct Case {
    std::optional<std::string> session;
    std::optional<std::uint32_t> limit;
    std::string target;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "/admin/audit/2024-05-07"},
      {"abc-1_X", 50, "/admin/audit/2024-05-07?session=abc-1_X&limit=50"},
      {std::nullopt, 0, "/admin/audit/2024-05-07?limit=0"},
      {"abc", std::nullopt, "/admin/audit/2024-05-07?session=abc"},
      {"a b", std::nullopt, "/admin/audit/2024-05-07"},
      {"a/b", std::nullopt, "/admin/audit/2024-05-07"},
      {"", std::nullopt, "/admin/audit/2024-05-07"},
      {"a b", 10, "/admin/audit/2024-05-07?limit=10"},
  };
  for (const auto& c : cases) {
    auto r = admin_audit_day(*services_, "2024-05-07", c.session, c.limit);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, R"({"entries":[]})");
    EXPECT_EQ(stub->requests().back().target, c.target);
  }
  const auto sent = stub->requests().size();
  for (const char* bad : {"2024-5-07", "2024/05/07", "2024-05-07 ", "", "2024-05-0x", "２024-05-07"}) {
    EXPECT_EQ(error_text(admin_audit_day(*services_, bad, std::nullopt, std::nullopt)), kBadDate) << bad;
    EXPECT_EQ(error_text(admin_delete_audit_day(*services_, bad)), kBadDate) << bad;
  }
  EXPECT_EQ(stub->requests().size(), sent) << "a bad date reached the daemon";
  ASSERT_TRUE(admin_audit_day(*services_, "2024-13-45", std::nullopt, std::nullopt));
  EXPECT_EQ(stub->requests().back().target, "/admin/audit/2024-13-45");
}

TEST_F(AdminClientTest, WithTheDaemonStoppedEveryCommandIsOfflineAndABadDateStillRefusedFirst) {
  point_at(test::free_loopback_port());
  auto& s = *services_;
  std::vector<std::pair<std::string, AdminCommandReply>> replies;
  for (const AdminRead& read : kAdminReads) replies.emplace_back(read.command, admin_read(s, read.path));
  replies.emplace_back("admin_status", admin_status(s));
  replies.emplace_back("admin_audit_day", admin_audit_day(s, "2024-05-07", "s1", 5));
  replies.emplace_back("admin_delete_audit_day", admin_delete_audit_day(s, "2024-05-07"));
  replies.emplace_back("admin_set_config", admin_set_config(s, Json{{"audit", true}}));
  replies.emplace_back("admin_auth_unlock", admin_auth_unlock(s));
  ASSERT_EQ(replies.size(), 10u);
  for (const auto& [name, r] : replies)
    EXPECT_EQ(error_text(r), std::string(kOffline) + "background service unreachable: Connection refused\"}") << name;
  EXPECT_EQ(error_text(admin_audit_day(s, "2024/05/07", std::nullopt, std::nullopt)), kBadDate);
}

// ---- against the daemon inside this process ----

class AdminAgainstDaemonTest : public AdminClientTest {
 protected:
  AdminAgainstDaemonTest() {
    (void)desktop_runtime();
    ::unlink((home_.data_dir() + "/token").c_str());
    context_.home = home_.path();
    context_.data_dir = home_.data_dir();
    context_.log_dir = home_.path() + "/logs";
  }
  ~AdminAgainstDaemonTest() override {
    (void)stop_bundled_server();
    EXPECT_TRUE(wait_for_stopped_server(30s));
  }
  std::vector<std::pair<std::string, std::string>> admin() const {
    return {{"Authorization", "Bearer " + test::admin_token_in(home_.path())}};
  }
  Json direct_get(const std::string& target) const {
    auto r = test::http_get(daemon_port_, target, admin());
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse_strict(r.body).value_or(Json());
  }

  std::uint16_t daemon_port_ = test::free_loopback_port();
  test::BundledStartEnv env_{daemon_port_};
  DesktopContext context_;
};

TEST_F(AdminAgainstDaemonTest, TheCommandsReadWhatTheDaemonServes) {
  // config.json names another port: the running daemon's own wins.
  point_at(test::free_loopback_port());
  ASSERT_EQ(start_bundled(context_).kind, DaemonStartOutcome::Kind::kStarted);
  EXPECT_EQ(daemon_port(), daemon_port_);

  auto status = fetch_admin_status();
  ASSERT_TRUE(status) << error_text(status);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->version, kVersion);
  EXPECT_EQ(status->sessions, direct_get("/admin/sessions")["sessions"].size());
  EXPECT_TRUE(admin_status(*services_));

  for (const AdminRead& read : kAdminReads) {
    if (read.path == "/audit") continue;  // compared below, once a day was written
    auto r = admin_read(*services_, read.path);
    ASSERT_TRUE(r) << read.command << ": " << error_text(r);
    EXPECT_EQ(*r, json::dump(direct_get("/admin" + std::string(read.path)))) << read.command;
  }

  // An entry from the audit writer the daemon shares with this process.
  record_audit_event("desktop-test", "admin", AuditKind::kSessionCreate, std::string("s1"), Json::object());
  auto days = admin_read(*services_, "/audit");
  ASSERT_TRUE(days) << error_text(days);
  EXPECT_EQ(*days, json::dump(direct_get("/admin/audit")));
  const Json listed = json::parse_strict(*days).value_or(Json());
  ASSERT_TRUE(listed["days"].is_array() && !listed["days"].empty() && listed["days"].back().is_string()) << *days;
  const std::string day = listed["days"].back().get<std::string>();
  auto entries = admin_audit_day(*services_, day, "s1", 10);
  ASSERT_TRUE(entries) << error_text(entries);
  EXPECT_EQ(*entries, json::dump(direct_get("/admin/audit/" + day + "?session=s1&limit=10")));
  const Json read = json::parse_strict(*entries).value_or(Json());
  ASSERT_TRUE(read["entries"].is_array()) << *entries;
  ASSERT_EQ(read["entries"].size(), 1u) << *entries;
  EXPECT_EQ(read["entries"][0].value("session", ""), "s1") << *entries;

  auto set = admin_set_config(*services_, Json{{"hostLabel", "desk"}});
  ASSERT_TRUE(set) << error_text(set);
  EXPECT_EQ(direct_get("/admin/config")["config"].value("hostLabel", ""), "desk");

  // Not an object: the daemon's refusal comes back as it sent it.
  auto refused = admin_set_config(*services_, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "http");
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "expected an object");

  auto unlocked = admin_auth_unlock(*services_);
  ASSERT_TRUE(unlocked) << error_text(unlocked);
  EXPECT_NE(unlocked->find("\"cleared\":"), std::string::npos) << *unlocked;

  // Stopped: offline.
  ASSERT_TRUE(stop_bundled_server());
  ASSERT_TRUE(wait_for_stopped_server(30s));
  point_at(daemon_port_);
  EXPECT_EQ(admin_read(*services_, "/config").error().kind, "offline");
}

TEST_F(AdminAgainstDaemonTest, QuarloTokenIsTheTokenBothSidesUse) {
  test::ScopedEnv env("QUARLO_TOKEN", "shared-secret");
  ASSERT_EQ(start_bundled(context_).kind, DaemonStartOutcome::Kind::kStarted);
  auto status = fetch_admin_status();
  EXPECT_TRUE(status) << error_text(status);
}

}  // namespace
}  // namespace quarlo::desktop
