// The admin client against small stand-in servers (answers the daemon never
// gives) and against the real daemon.
#include "client/admin_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/cli_text.h"
#include "lib/json_record.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/foreign_listener.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using json::Json;
using test::CannedAnswer;

// A stand-in that answers every request alike.
test::AdminStandIn answering(int status, std::string body,
                             CannedAnswer::Shape shape = CannedAnswer::Shape::kWhole) {
  return test::AdminStandIn([=](const test::ScriptedRequest&) {
    return CannedAnswer{status, body, shape};
  });
}

CliAdminClient client_of(std::uint16_t port) { return CliAdminClient(port, "tok-123"); }

TEST(AdminClient, PortComesFromTheOptionThenPortThenTheInstalledOne) {
  test::TempHome home;
  test::ScopedEnv port("PORT", std::nullopt);
  EXPECT_EQ(resolve_port(std::nullopt), 38787);
  test::put_file(home.data_dir() + "/port", "38800\n");
  EXPECT_EQ(resolve_port(std::nullopt), 38800);
  EXPECT_EQ(resolve_port(40000), 40000);
  EXPECT_EQ(port_from_option_or_env(40000), 40000);
  EXPECT_EQ(port_from_option_or_env(std::nullopt), std::nullopt);
  struct Case {
    std::string env;
    std::uint16_t want;
  };
  for (const auto& [env, want] : std::vector<Case>{{"+38790", 38790},
                                                   {"0", 0},
                                                   {"38790x", 38800},
                                                   {"-1", 38800},
                                                   {"65536", 38800},
                                                   {"", 38800},
                                                   {" 38790", 38800},
                                                   {"\xff", 38800}}) {
    test::ScopedEnv set("PORT", env);
    EXPECT_EQ(resolve_port(std::nullopt), want) << env;
    EXPECT_EQ(resolve_port(41000), 41000) << env;
  }
}

TEST(AdminClient, EachFailureKindHasItsText) {
  EXPECT_EQ(admin_error_text(AdminError::kNotRunning, "Open the quarlo app."),
            "not running on this computer. Open the quarlo app.");
  EXPECT_EQ(admin_error_text(AdminError::kRefused, "x"),
            "quarlo refused this request. Run it as the same user who installed it.");
  EXPECT_EQ(admin_error_text(AdminError::kNotFound, "x"),
            "No paired device matches that. See `quarlo device list`.");
  EXPECT_EQ(admin_error_text(AdminError::kRejected, "x"),
            "That wasn't accepted — check the command with `--help`.");
  EXPECT_EQ(admin_error_text(AdminError::kFailed, "x"),
            "Something went wrong on this computer. Try again, or run `quarlo doctor`.");
  EXPECT_EQ(session_start_error_text(AdminError::kRejected),
            "could not start it — check the agent and the folder (`quarlo session new --help`)");
  EXPECT_EQ(session_start_error_text(AdminError::kNotRunning),
            admin_error_text(AdminError::kNotRunning, start_hint()));
  EXPECT_NE(session_start_error_text(AdminError::kNotRunning).find(start_hint()),
            std::string::npos);
}

TEST(AdminClient, StatusesMapToKindsOnEveryRoute) {
  struct Case {
    int status;
    std::string body;
    AdminError want;
  };
  const std::vector<Case> cases = {
      {400, "{}", AdminError::kRejected},  {401, "{}", AdminError::kRefused},
      {403, "{}", AdminError::kRefused},   {404, "{}", AdminError::kNotFound},
      {409, "{}", AdminError::kFailed},    {500, "{}", AdminError::kFailed},
      {302, "{}", AdminError::kFailed},    {200, "", AdminError::kFailed},
      {204, "", AdminError::kFailed},      {200, "not json", AdminError::kFailed},
      {200, "{} {}", AdminError::kFailed},
  };
  for (const auto& c : cases) {
    auto server = answering(c.status, c.body);
    auto client = client_of(server.port());
    // A route that has nothing to do with devices still reads 404 as NotFound.
    auto r = client.admin_get("/admin/audit");
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error(), c.want) << c.status << " " << c.body;
  }
  auto ok = answering(200, "  {\"a\": [1]}\n ");
  auto r = client_of(ok.port()).admin_get("/admin/x");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"][0], 1);
  const auto seen = ok.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization").value_or(""), "Bearer tok-123");
}

TEST(AdminClient, NoAnswerIsNotRunningAndAStalledBodyIsAFailure) {
  // Nothing listening: refused at once.
  const auto free_port = test::free_loopback_port();
  auto none = client_of(free_port).admin_get("/admin/devices");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AdminError::kNotRunning);
  EXPECT_FALSE(daemon_answers(free_port));
  EXPECT_FALSE(client_of(free_port).daemon_healthy());

  // Accepted, never answered: not running after the time limit.
  auto silent = answering(200, "{}", CannedAnswer::Shape::kSilent);
  auto quiet = client_of(silent.port()).admin_get("/admin/devices");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), AdminError::kNotRunning);

  // A head and then no body: the exchange failed.
  auto stalled = answering(200, "{\"devices\":", CannedAnswer::Shape::kHeadThenStall);
  auto cut = client_of(stalled.port()).admin_get("/admin/devices");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), AdminError::kFailed);
}

TEST(AdminClient, RepliesWithoutTheNeededMember) {
  auto empty = answering(200, "{}");
  auto client = client_of(empty.port());
  ASSERT_FALSE(client.get_devices());
  EXPECT_EQ(client.get_devices().error(), AdminError::kFailed);
  EXPECT_EQ(client.get_agents().error(), AdminError::kFailed);
  ASSERT_TRUE(client.get_lockouts());
  EXPECT_TRUE(client.get_lockouts()->empty());
  ASSERT_TRUE(client.get_audit_days());
  EXPECT_TRUE(client.get_audit_days()->empty());
  ASSERT_TRUE(client.get_allowed_roots());
  EXPECT_TRUE(client.get_allowed_roots()->empty());
  EXPECT_EQ(*client.clear_lockouts(), 0u);
  EXPECT_EQ(client.create_pairing_code("", {}).error(), AdminError::kFailed);
}

TEST(AdminClient, ReadsTheRepliesLeniently) {
  auto server = test::AdminStandIn([](const test::ScriptedRequest& r) {
    if (r.target == "/admin/devices")
      return CannedAnswer{200, R"({"devices":[
        {"id":"3f9a2c1e77","label":"Pixel","role":"operate","revoked":true,
         "createdAt":"2026-01-02T03:04:05Z","canCreate":false,"canPush":true,
         "canWriteFiles":"yes","allowedRoots":["/a",1,"/b"],"allowedSessions":null},
        {"id":"x"}, 7]})"};
    if (r.target == "/admin/auth/lockouts")
      return CannedAnswer{200, R"({"lockouts":[{"failures":10,"expiresInSecs":299},
                                              {"failures":-1,"expiresInSecs":"5"}]})"};
    if (r.target == "/admin/agents")
      return CannedAnswer{200, R"({"agents":[{"id":"claude","label":"Claude","installed":true},
                                            {"id":"shell","installed":1}]})"};
    if (r.target == "/admin/audit") return CannedAnswer{200, R"({"days":["2026-01-02",3]})"};
    if (r.target == "/admin/config")
      return CannedAnswer{200, R"({"config":{"allowedRoots":["/srv"]},"locked":[]})"};
    if (r.target == "/admin/devices/pair")
      return CannedAnswer{200, R"({"code":"123456","qr":{"url":"ws://10.0.0.2:38787/ws"}})"};
    if (r.target == "/admin/auth/unlock") return CannedAnswer{200, R"({"cleared":2})"};
    return CannedAnswer{404, "{}"};
  });
  auto client = client_of(server.port());
  auto devices = client.get_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3u);
  const DeviceView& d = (*devices)[0];
  EXPECT_EQ(d.id, "3f9a2c1e77");
  EXPECT_EQ(d.role, "operate");
  EXPECT_TRUE(d.revoked);
  EXPECT_EQ(d.permissions.size(), 8u);
  EXPECT_EQ(d.permissions[0], (std::pair<std::string, bool>{"canCreate", false}));
  EXPECT_EQ(d.permissions[1], (std::pair<std::string, bool>{"canWriteFiles", false}));
  EXPECT_EQ(d.permissions[7], (std::pair<std::string, bool>{"canPush", true}));
  EXPECT_EQ(d.allowedRoots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(d.allowedSessions, std::nullopt);
  EXPECT_EQ((*devices)[1].role, "view");
  EXPECT_EQ((*devices)[1].label, "");

  auto lockouts = client.get_lockouts();
  ASSERT_TRUE(lockouts);
  ASSERT_EQ(lockouts->size(), 2u);
  EXPECT_EQ((*lockouts)[0].failures, 10u);
  EXPECT_EQ((*lockouts)[0].expiresInSecs, 299u);
  EXPECT_EQ((*lockouts)[1].failures, 0u);
  EXPECT_EQ((*lockouts)[1].expiresInSecs, 0u);

  auto agents = client.get_agents();
  ASSERT_TRUE(agents);
  EXPECT_TRUE((*agents)[0].installed);
  EXPECT_FALSE((*agents)[1].installed);
  EXPECT_EQ((*agents)[1].label, "");
  EXPECT_EQ(*client.get_audit_days(), (std::vector<std::string>{"2026-01-02"}));
  EXPECT_EQ(*client.get_allowed_roots(), (std::vector<std::string>{"/srv"}));
  auto code = client.create_pairing_code("Office", {});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, "123456");
  EXPECT_EQ(code->url, "ws://10.0.0.2:38787/ws");
  EXPECT_EQ(*client.clear_lockouts(), 2u);
}

TEST(AdminClient, RequestsCarryExactlyWhatTheRouteTakes) {
  auto server = answering(200, "{}");
  auto client = client_of(server.port());
  // Checked before sending: nothing reaches the server.
  EXPECT_EQ(client.get_audit_day("2025-1-01", std::nullopt, std::nullopt).error(),
            AdminError::kRejected);
  EXPECT_EQ(client.get_audit_day("2025-01-01", "a b", std::nullopt).error(), AdminError::kRejected);
  EXPECT_EQ(client.get_audit_day("2025-01-0x", std::nullopt, std::nullopt).error(),
            AdminError::kRejected);
  EXPECT_TRUE(server.requests().empty());

  ASSERT_TRUE(client.get_audit_day("2025-01-01", "s1", 5));
  ASSERT_TRUE(client.get_audit_day("2025-01-01", std::nullopt, 0));
  ASSERT_TRUE(client.get_audit_day("2025-01-01", "", std::nullopt));
  (void)client.create_pairing_code("   ", {});
  (void)client.create_pairing_code(" Office ", {"/srv/a"});
  ASSERT_TRUE(client.set_device_blocked("3f9a", true));
  ASSERT_TRUE(client.set_device_role("3f9a", "view"));
  ASSERT_TRUE(client.rename_device("3f9a", "Kitchen"));
  ASSERT_TRUE(client.remove_device("3f9a"));
  ASSERT_TRUE(client.end_session("s1"));
  ASSERT_TRUE(client.rename_session("s1", "API build"));
  ASSERT_TRUE(client.set_device_permissions("3f9a", Json{{"canPush", true}}));
  (void)client.clear_lockouts();

  const auto seen = server.requests();
  struct Want {
    std::string method, target, body;
  };
  const std::vector<Want> want = {
      {"GET", "/admin/audit/2025-01-01?session=s1&limit=5", ""},
      {"GET", "/admin/audit/2025-01-01?limit=0", ""},
      {"GET", "/admin/audit/2025-01-01", ""},
      {"POST", "/admin/devices/pair", "{}"},
      {"POST", "/admin/devices/pair", R"({"allowedRoots":["/srv/a"],"label":"Office"})"},
      {"POST", "/admin/devices/3f9a/block", R"({"blocked":true})"},
      {"POST", "/admin/devices/3f9a/role", R"({"role":"view"})"},
      {"PATCH", "/admin/devices/3f9a", R"({"name":"Kitchen"})"},
      {"DELETE", "/admin/devices/3f9a", ""},
      {"DELETE", "/admin/sessions/s1", ""},
      {"PATCH", "/admin/sessions/s1", R"({"name":"API build"})"},
      {"POST", "/admin/devices/3f9a/permissions", R"({"canPush":true})"},
      {"POST", "/admin/auth/unlock", "{}"},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method) << i;
    EXPECT_EQ(seen[i].target, want[i].target) << i;
    EXPECT_EQ(seen[i].body, want[i].body) << i;
    if (!want[i].body.empty()) {
      EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    }
  }
}

TEST(AdminClient, SmallJsonReaders) {
  EXPECT_EQ(json_string_list(Json::parse(R"(["a",1,null,"b"])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_string_list(Json::parse("[]")), std::vector<std::string>{});
  EXPECT_EQ(json_string_list(Json()), std::nullopt);
  EXPECT_EQ(json_string_list(Json("a")), std::nullopt);
  const Json o = Json::parse(R"({"n":18446744073709551615,"m":-2,"f":1.5,"s":"3"})");
  EXPECT_EQ(json_u64(o, "n"), 18446744073709551615u);
  EXPECT_EQ(json_u64(o, "m"), 0u);
  EXPECT_EQ(json_u64(o, "f"), 0u);
  EXPECT_EQ(json_u64(o, "s"), 0u);
  EXPECT_EQ(json_u64(o, "gone"), 0u);
  EXPECT_EQ(strings_or_null({}), Json());
  EXPECT_EQ(strings_or_null({"a"}).dump(), R"(["a"])");
  for (auto day : {"2026-10-01", "0000-00-00"}) EXPECT_TRUE(is_valid_day(day)) << day;
  for (auto day : {"2026-1-01", "2026/10/01", "2026-10-011", "2026-10-0a", ""})
    EXPECT_FALSE(is_valid_day(day)) << day;
}

TEST(AdminClient, TalksToTheDaemonDirectlyWhateverTheProxySettings) {
  test::TempDir home;
  test::DaemonProcess daemon(home.path());
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  test::ScopedEnv a("http_proxy", dead), b("HTTP_PROXY", dead), c("ALL_PROXY", dead),
      d("all_proxy", dead);
  CliAdminClient client(daemon.port(), daemon.admin_token());
  auto lockouts = client.get_lockouts();
  ASSERT_TRUE(lockouts);
  EXPECT_TRUE(lockouts->empty());
  EXPECT_EQ(*client.clear_lockouts(), 0u);
  EXPECT_TRUE(client.daemon_healthy());
  EXPECT_TRUE(daemon_answers(daemon.port()));
  // Another token: refused.
  EXPECT_EQ(CliAdminClient(daemon.port(), "wrong").get_lockouts().error(), AdminError::kRefused);
}

TEST(AdminClient, TheFirstAdminCommandMakesTheTokenTheDaemonUses) {
  test::TempDir home;
  const auto port = test::free_loopback_port();
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path()}, {"PORT", std::to_string(port)}, {"QUARLO_TOKEN", std::nullopt}};
  auto before = test::run_quarlo({"device", "lockouts"}, env);
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.err, "quarlo: not running on this computer. Open the quarlo app.\n");
  const std::string token_file = home.path() + "/.quarlo/token";
  EXPECT_EQ(test::file_mode(token_file), 0600u);
  const std::string token = test::file_text(token_file);

  test::DaemonProcess::Options o;
  o.pick_port = false;
  o.args = {"--port", std::to_string(port)};
  test::DaemonProcess daemon(home.path(), o);
  EXPECT_EQ(test::file_text(token_file), token);
  auto after = test::run_quarlo({"device", "lockouts"}, env);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "Nothing is blocked — pairing is open.\n");

  auto env_token = env;
  env_token["QUARLO_TOKEN"] = "not-the-token";
  auto refused = test::run_quarlo({"device", "lockouts"}, env_token);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "quarlo: quarlo refused this request. Run it as the same user who installed it.\n");
}

TEST(AdminClient, NeverSendsTheTokenToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::ForeignListener other;
  const auto port = other.port();
  test::TempDir home;
  auto r =
      test::run_quarlo({"device", "list"}, {{"HOME", home.path()}, {"PORT", std::to_string(port)}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarlo: port " + std::to_string(port) +
                       " is held by another user's program; not sending the admin token\n");
  EXPECT_TRUE(other.untouched());
}

}  // namespace
}  // namespace quarlo::cli
