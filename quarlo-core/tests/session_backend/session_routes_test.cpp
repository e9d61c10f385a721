// The session routes against real session hosts: phones start, list,
// rename, mark seen and end the sessions they may open, with every refusal
// text; the administrator does the same without device limits and manages
// a session's uploads.
#include "session_backend/session_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "lib/files.h"
#include "daemon/server.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/saved_sessions.h"
#include "session_backend/size_pins.h"
#include "session_backend/session_services.h"
#include "support/audit_entries.h"
#include "support/device_key.h"
#include "support/settings_env.h"
#include "support/test_support.h"
#include "files/uploads.h"
#include "usage/stats.h"

namespace quarlo {
namespace {

using json::Json;

const PeerAddress kLoopback = PeerAddress::v4({127, 0, 0, 1});
const PeerAddress kLanPhone = PeerAddress::v4({192, 168, 1, 20});
constexpr const char* kToken = "admin-token-for-session-routes-01";

struct Phone {
  const char* id;
  std::uint8_t seed;
};
constexpr Phone kFull{"phone-1", 11}, kOther{"phone-2", 12}, kViewer{"viewer", 13},
    kOperate{"operator", 14}, kNoKill{"no-kill", 15}, kScoped{"scoped", 16},
    kClaudeOnly{"claude-only", 17};

class SessionRoutes : public testing::Test {
 protected:
  SessionRoutes() {
    // The daemon's statistics follow this test's HOME.
    reset_session_stats();
    DeviceTable devices;
    auto add = [&](const Phone& p, auto&& adjust) {
      DeviceRecord r;
      r.id = p.id;
      r.createdAt = "2026-01-01T00:00:00Z";
      r.publicKey = test::DeviceKey(p.seed).public_text();
      adjust(r.permissions);
      devices.devices[r.id] = r;
    };
    add(kFull, [](DevicePermissions&) {});
    add(kOther, [](DevicePermissions&) {});
    add(kViewer, [](DevicePermissions& p) { p.role = Role::kView; });
    add(kOperate, [](DevicePermissions& p) { p.role = Role::kOperate; });
    add(kNoKill, [](DevicePermissions& p) { p.canKill = false; });
    add(kScoped, [](DevicePermissions& p) { p.allowedSessions = std::vector<std::string>{"other"}; });
    add(kClaudeOnly, [](DevicePermissions& p) { p.allowedAgents = std::vector<std::string>{"claude"}; });
    state_ = std::make_shared<AppState>(kToken, std::move(devices));
    wire_session_services(*state_);
    router_ = std::make_unique<Router>(build_router(state_));
  }
  ~SessionRoutes() override {
    for (const auto& s : list_native_sessions_or_empty()) (void)kill_session(size_pins(), s.id);
    reset_session_stats();
  }

  HttpResponse send(std::string_view method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers,
                    std::optional<Json> body, const PeerAddress& peer) {
    Request req;
    req.method = std::string(method);
    req.target = target;
    req.peer = peer;
    for (auto& [n, v] : headers) req.headers.add(n, v);
    if (body) {
      req.headers.add("content-type", "application/json");
      req.body = body->dump();
    }
    return router_->handle(req);
  }
  // Signed by the phone over the path as the route decodes it.
  HttpResponse phone(const Phone& p, std::string_view method, const std::string& target,
                     std::optional<Json> body = std::nullopt, std::string signed_path = "") {
    if (signed_path.empty()) signed_path = target;
    auto headers = test::DeviceKey(p.seed).signed_headers(p.id, method, signed_path,
                                                          test::now_ms_text(), test::next_nonce());
    return send(method, target, std::move(headers), std::move(body), kLanPhone);
  }
  HttpResponse admin(std::string_view method, const std::string& target,
                     std::optional<Json> body = std::nullopt, const PeerAddress& peer = kLoopback) {
    return send(method, target, {{"authorization", std::string("Bearer ") + kToken}},
                std::move(body), peer);
  }

  static Json body_of(const HttpResponse& r) { return Json::parse(r.body); }
  static std::string error_of(const HttpResponse& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }
  Json new_session(const std::string& id) const { return Json{{"id", id}, {"cwd", home_.path()}}; }
  std::string folder() const { return std::filesystem::canonical(home_.path()).string(); }
  std::vector<std::string> listed_ids(const HttpResponse& r) const {
    std::vector<std::string> ids;
    const Json body = body_of(r);
    for (const auto& s : body["sessions"]) ids.push_back(s["id"].get<std::string>());
    return ids;
  }
  std::vector<std::string> saved_ids() const {
    std::vector<std::string> ids;
    for (const auto& e : load_session_entries(sessions_json_path())) ids.push_back(e.id);
    return ids;
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  test::TempDir dir_;
  test::ScopedEnv bin_{"QUARLO_SESSION_HOST_BIN", test::quarlo_bin()};
  test::ScopedEnv log_{"QUARLO_SESSION_HOST_LOG", dir_.file("host.log")};
  test::ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;
};

TEST_F(SessionRoutes, APhoneStartsListsRenamesMarksSeenAndEndsASession) {
  Json body = new_session("r1");
  body["devices"] = Json::array({"x", " ", "phone-1", "x"});
  auto created = phone(kFull, "POST", "/sessions", body);
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(body_of(created), (Json{{"id", "r1"}, {"roots", Json::array({folder()})}}));
  // The creating device first, then the others once each.
  auto pin = session_device_pin("r1");
  ASSERT_TRUE(pin);
  EXPECT_EQ(**pin, (std::vector<std::string>{"phone-1", "x"}));
  EXPECT_EQ(saved_ids(), std::vector<std::string>{"r1"});
  auto audits = test::audit_entries_of(AuditKind::kSessionCreate);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].actor, "phone-1");
  EXPECT_EQ(audits[0].role, "full");
  EXPECT_EQ(audits[0].detail, (Json{{"agent", "shell"}}));

  // A session every device may open.
  ASSERT_EQ(phone(kFull, "POST", "/sessions", new_session("r2")).status, 201u);
  auto listed = phone(kFull, "GET", "/sessions");
  ASSERT_EQ(listed.status, 200u);
  // Members in byte order of their keys; the attention state keeps its own order.
  EXPECT_TRUE(listed.body.starts_with(
      R"({"sessions":[{"agent":"shell","attention":{"state":"idle","since":)"))
      << listed.body;
  EXPECT_NE(listed.body.find(R"(},"cwd":)"), std::string::npos) << listed.body;
  auto sessions = body_of(listed)["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  const Json& r1 = sessions[0];
  EXPECT_EQ(r1["id"], "r1");
  EXPECT_EQ(r1["agent"], "shell");
  EXPECT_EQ(r1["cwd"], folder());
  EXPECT_EQ(r1["name"], nullptr);
  EXPECT_EQ(r1["subscribers"], 0);
  EXPECT_FALSE(r1.contains("restored"));
  EXPECT_EQ(r1["attention"]["state"], "idle");
  EXPECT_TRUE(r1["attention"]["since"].is_number_unsigned());
  // Pinned out of r1, and r1 is not told apart from a missing session.
  EXPECT_EQ(listed_ids(phone(kOther, "GET", "/sessions")), std::vector<std::string>{"r2"});
  auto pinned_out = phone(kOther, "DELETE", "/sessions/r1");
  EXPECT_EQ(pinned_out.status, 404u);
  EXPECT_EQ(error_of(pinned_out), "not found");
  // Its allowed sessions leave r2 out though its pin admits the device.
  EXPECT_TRUE(listed_ids(phone(kScoped, "GET", "/sessions")).empty());
  auto scoped = phone(kScoped, "DELETE", "/sessions/r2");
  EXPECT_EQ(scoped.status, 403u);
  EXPECT_EQ(error_of(scoped), "role: session not permitted");

  auto renamed = phone(kFull, "PATCH", "/sessions/r1", Json{{"name", "  Build  "}});
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(body_of(renamed), (Json{{"id", "r1"}, {"name", "Build"}}));
  EXPECT_EQ(body_of(phone(kFull, "GET", "/sessions"))["sessions"][0]["name"], "Build");

  auto seen = phone(kFull, "POST", "/sessions/seen", Json{{"ids", {"r1", "r1", "gone"}}});
  EXPECT_EQ(body_of(seen), (Json{{"cleared", 1}}));
  EXPECT_EQ(body_of(phone(kOther, "POST", "/sessions/seen", Json{{"all", true}})),
            (Json{{"cleared", 1}}));
  EXPECT_EQ(body_of(phone(kFull, "POST", "/sessions/seen", Json{{"ids", Json::array()}})),
            (Json{{"cleared", 0}}));

  // Its uploads go with it.
  test::put_file(path_join(path_join(uploads_dir(), "r1"), "a.txt"), "x");
  auto ended = phone(kFull, "DELETE", "/sessions/r1");
  ASSERT_EQ(ended.status, 200u) << ended.body;
  EXPECT_EQ(body_of(ended), (Json{{"ok", true}}));
  EXPECT_EQ(saved_ids(), std::vector<std::string>{"r2"});
  EXPECT_FALSE(std::filesystem::exists(path_join(uploads_dir(), "r1")));
  EXPECT_EQ(listed_ids(phone(kFull, "GET", "/sessions")), std::vector<std::string>{"r2"});
  auto kills = test::audit_entries_of(AuditKind::kSessionKill);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].actor, "phone-1");
  EXPECT_EQ(kills[0].session, "r1");
}

TEST_F(SessionRoutes, PhoneRefusalsAnswerWithTheirExactTexts) {
  ASSERT_EQ(phone(kFull, "POST", "/sessions", new_session("live")).status, 201u);
  Json mine = new_session("mine");
  mine["devices"] = Json::array({"phone-1"});
  ASSERT_EQ(phone(kFull, "POST", "/sessions", mine).status, 201u);
  Json long_id = new_session(std::string(65, 'a'));
  Json no_devices = new_session("nd");
  no_devices["devices"] = Json::array({" ", 7});
  Json unknown = new_session("u1");
  unknown["agent"] = "nope";
  Json nine = new_session("nine");
  nine["roots"] = Json::array();
  for (int i = 0; i < 9; ++i) nine["roots"].push_back(home_.path());
  struct Case {
    const Phone& who;
    std::string method, target;
    std::optional<Json> body;
    unsigned status;
    std::string error;  // or the start of it, ending in "..."
  };
  const std::vector<Case> cases = {
      {kViewer, "POST", "/sessions", new_session("v1"), 403, "role: view-only device"},
      {kOperate, "POST", "/sessions", new_session("o1"), 403, "role: view-only device"},
      {kClaudeOnly, "POST", "/sessions", new_session("c1"), 403,
       "role: agent 'shell' not permitted for this device"},
      {kFull, "POST", "/sessions", no_devices, 400, "devices must name at least one device"},
      {kFull, "POST", "/sessions", long_id, 400,
       "that session name is too long: use 64 characters or fewer"},
      {kFull, "POST", "/sessions", unknown, 400, "unknown agent 'nope'"},
      {kFull, "POST", "/sessions", Json{{"cwd", home_.path()}}, 400, "unsafe session id: ..."},
      {kFull, "POST", "/sessions", nine, 400, "..."},
      {kViewer, "PATCH", "/sessions/live", Json{{"name", "x"}}, 403,
       "role: renaming sessions not permitted"},
      {kFull, "PATCH", "/sessions/live", Json{{"name", "   "}}, 400, "name must not be empty"},
      {kFull, "PATCH", "/sessions/a.b", Json{{"name", "x"}}, 404, "not found"},
      {kFull, "PATCH", "/sessions/gone", Json{{"name", "x"}}, 404, "not found"},
      {kNoKill, "DELETE", "/sessions/live", std::nullopt, 403,
       "role: closing sessions not permitted"},
      // The pin test comes before the permission test.
      {kNoKill, "DELETE", "/sessions/mine", std::nullopt, 404, "not found"},
      {kFull, "POST", "/sessions/seen", Json{{"all", 1}}, 400, "ids or all required"},
      {kFull, "POST", "/sessions/seen", Json::object(), 400, "ids or all required"},
      {kFull, "POST", "/sessions/seen", Json{{"ids", Json::array({1})}}, 400,
       "ids or all required"},
      {kFull, "POST", "/sessions/seen", Json{{"ids", Json(std::vector<std::string>(257, "a"))}}, 400,
       "ids or all required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who.id + std::string(" ") + c.method + " " + c.target);
    auto r = phone(c.who, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(error_of(r).starts_with(c.error.substr(0, c.error.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  // Nothing refused left a session, a saved entry or an audit entry behind.
  EXPECT_EQ(listed_ids(phone(kFull, "GET", "/sessions")), (std::vector<std::string>{"live", "mine"}));
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"live", "mine"}));
  EXPECT_EQ(test::audit_entries_of(AuditKind::kSessionCreate).size(), 2u);

  // A locked-out address gets 401 here, never 429.
  for (int i = 0; i < 12; ++i)
    (void)send("GET", "/sessions", {{"authorization", "Bearer wrong"}}, std::nullopt, kLanPhone);
  EXPECT_EQ(phone(kFull, "GET", "/sessions").status, 401u);
  EXPECT_EQ(phone(kFull, "POST", "/sessions/seen", Json{{"all", true}}).status, 401u);
}

TEST_F(SessionRoutes, TheAdministratorManagesEverySessionWithoutDeviceLimits) {
  // Only the loopback, and nothing starts otherwise.
  auto remote = admin("POST", "/admin/sessions", new_session("far"), kLanPhone);
  EXPECT_EQ(remote.status, 403u);
  EXPECT_EQ(error_of(remote), "admin API is loopback-only");

  Json pinned = new_session("a1");
  pinned["devices"] = Json::array({"x"});
  auto created = admin("POST", "/admin/sessions", pinned);
  ASSERT_EQ(created.status, 201u) << created.body;
  auto pin = session_device_pin("a1");
  ASSERT_TRUE(pin);
  EXPECT_EQ(**pin, std::vector<std::string>{"x"});
  auto audits = test::audit_entries_of(AuditKind::kSessionCreate);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].actor, "token");
  EXPECT_EQ(audits[0].role, "full");
  EXPECT_EQ(audits[0].detail, (Json{{"agent", "shell"}, {"via", "admin"}}));

  // Listed though no device may open it, and without attention.
  auto listed = admin("GET", "/admin/sessions");
  ASSERT_EQ(listed.status, 200u);
  EXPECT_EQ(body_of(listed)["sessions"],
            Json::array({Json{{"agent", "shell"}, {"cwd", folder()}, {"id", "a1"},
                              {"name", nullptr}, {"subscribers", 0}}}));
  EXPECT_TRUE(listed_ids(phone(kFull, "GET", "/sessions")).empty());

  auto renamed = admin("PATCH", "/admin/sessions/a1", Json{{"name", "Deploy"}});
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(test::audit_entries_of(AuditKind::kSessionRename).back().detail,
            (Json{{"name", "Deploy"}, {"via", "admin"}}));
  EXPECT_EQ(admin("PATCH", "/admin/sessions/a%20b", Json{{"name", "x"}}).status, 404u);

  auto bad_id = admin("DELETE", "/admin/sessions/a%20b");
  EXPECT_EQ(bad_id.status, 400u);
  EXPECT_TRUE(error_of(bad_id).starts_with("unsafe session id: ")) << bad_id.body;
  auto no_host = admin("DELETE", "/admin/sessions/nohost");
  EXPECT_EQ(no_host.status, 400u);
  EXPECT_EQ(error_of(no_host), "the session engine refused (None): can't find session: nohost");

  auto ended = admin("DELETE", "/admin/sessions/a1");
  ASSERT_EQ(ended.status, 200u) << ended.body;
  EXPECT_TRUE(saved_ids().empty());
  auto kills = test::audit_entries_of(AuditKind::kSessionKill);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].detail, (Json{{"via", "admin"}}));

  // Without a session host program nothing can start.
  test::ScopedEnv missing("QUARLO_SESSION_HOST_BIN", dir_.file("no-such-program"));
  auto unavailable = admin("POST", "/admin/sessions", new_session("u1"));
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(body_of(unavailable)["code"], "session_engine_unavailable");
}

TEST_F(SessionRoutes, AdministratorUploadsAreListedAndRemoved) {
  const std::string folder = path_join(uploads_dir(), "s1");
  test::put_file(path_join(folder, "b.txt"), "bb");
  test::put_file(path_join(folder, "a.txt"), "a");
  test::put_file(dir_.file("target"), "keep");
  ASSERT_EQ(::symlink(dir_.file("target").c_str(), path_join(folder, "link").c_str()), 0);
  ::mkdir(path_join(folder, "sub").c_str(), 0700);
  // Oldest first.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, path_join(folder, "b.txt").c_str(), times, 0);

  auto listed = admin("GET", "/admin/uploads?session=s1");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  auto files = body_of(listed)["files"];
  ASSERT_EQ(files.size(), 2u);  // regular files only
  EXPECT_EQ(files[0], (Json{{"modified", 1000000}, {"name", "b.txt"}, {"size", 2}}));
  EXPECT_EQ(files[1]["name"], "a.txt");
  EXPECT_EQ(body_of(listed)["session"], "s1");
  EXPECT_EQ(body_of(admin("GET", "/admin/uploads?session=none"))["files"], Json::array());

  struct Refusal {
    std::string target;
    unsigned status;
  };
  for (const auto& r : std::vector<Refusal>{{"/admin/uploads?session=a.b", 404},
                                            {"/admin/uploads", 400},
                                            {"/admin/uploads?session=s1&session=s2", 400}}) {
    EXPECT_EQ(admin("GET", r.target).status, r.status) << r.target;
  }
  for (const auto& r : std::vector<Refusal>{{"/admin/uploads?session=s1&name=*", 404},
                                            {"/admin/uploads?session=s1&name=", 404},
                                            {"/admin/uploads?session=s1&name=sub", 404},
                                            {"/admin/uploads?session=s1&name=..%2Fx", 404},
                                            {"/admin/uploads?session=s1&name=gone.txt", 404}}) {
    EXPECT_EQ(admin("DELETE", r.target).status, r.status) << r.target;
  }
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kFsDelete).empty());

  auto one = admin("DELETE", "/admin/uploads?session=s1&name=a.txt");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(body_of(one), (Json{{"ok", true}, {"removed", 1}}));
  auto link = admin("DELETE", "/admin/uploads?session=s1&name=link");
  EXPECT_EQ(body_of(link)["removed"], 1);
  EXPECT_EQ(test::file_text(dir_.file("target")), "keep");

  // All of them: the subfolder stays, and so does the session folder.
  test::put_file(path_join(folder, "c.txt"), "c");
  auto all = admin("DELETE", "/admin/uploads?session=s1");
  EXPECT_EQ(body_of(all)["removed"], 2);
  EXPECT_TRUE(std::filesystem::exists(path_join(folder, "sub")));
  auto audits = test::audit_entries_of(AuditKind::kFsDelete);
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].detail, (Json{{"removed", 1}, {"uploads", "a.txt"}, {"via", "admin"}}));
  EXPECT_EQ(audits[2].detail, (Json{{"removed", 2}, {"uploads", "*"}, {"via", "admin"}}));
  EXPECT_EQ(audits[2].actor, "token");
}

TEST(UploadNames, AreCleanedAsStored) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"my photo (1).JPG", "my_photo__1_.JPG"},
      {"..hidden", "hidden"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r_sum_.pdf"},
      {std::string(300, 'a'), std::string(120, 'a')},
      {"...", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"../x", std::nullopt},
      {"a\\b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = clean_upload_name(c.in);
    ASSERT_EQ(static_cast<bool>(got), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.out);
    }
  }
}

}  // namespace
}  // namespace quarlo
