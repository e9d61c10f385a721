// The page's device and session commands: the bodies they send and the
// lists they read, against a stand-in daemon that records requests, and
// against the real in-process daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/admin/admin_devices.h"
#include "quarlo-desktop/src/lib/admin/admin_sessions.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/test_support.h"
#include "bundled_env.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::CannedAnswer;

constexpr const char* kInternal = "Something went wrong inside the app. Please try again.";

std::string internal(const std::string& detail) {
  return std::string(R"({"kind":"internal","status":null,"message":")") + kInternal +
         R"(","fields":null,"detail":)" + json::dump(Json(detail)) + "}";
}

std::string outcome(const AdminCommandReply& r) { return r ? *r : admin_error_to_json(r.error()); }

class AdminDevicesTest : public testing::Test {
 protected:
  AdminDevicesTest() { test::put_file(home_.data_dir() + "/token", "tok-1\n"); }

  // A stand-in that answers every request with `body`, the client pointed at it.
  test::AdminStandIn& answering(int status, std::string body) {
    stub_ = std::make_unique<test::AdminStandIn>(
        [=](const test::ScriptedRequest&) { return CannedAnswer{status, body, CannedAnswer::Shape::kWhole}; });
    test::put_file(home_.data_dir() + "/config.json", R"({"port":)" + std::to_string(stub_->port()) + "}");
    return *stub_;
  }

  test::TempHome home_;
  test::ScopedEnv port_{"PORT", std::nullopt};
  test::ScopedEnv token_{"QUARLO_TOKEN", std::nullopt};
  std::unique_ptr<DesktopServices> services_ = make_builtin_services();
  std::unique_ptr<test::AdminStandIn> stub_;
};

constexpr const char* kNoFlags =
    R"("canCreate":false,"allowedSessions":null,"allowedRoots":null,"allowedAgents":null,"canWriteFiles":false,)"
    R"("canGit":false,"canCapture":false,"canKill":false,"canPreview":false,"canBrowseFiles":false,)"
    R"("canReadHistory":false,"canPush":false)";

TEST_F(AdminDevicesTest, TheDeviceListIsReadWholeOrFailsWhole) {
  const std::string bare = R"({"id":"d1","label":"L","type":"token","role":"view","createdAt":"t")";
  struct Case {
    std::string reply, want;
  };
  const std::vector<Case> cases = {
      {"{}", R"({"devices":[]})"},
      {"[1]", R"({"devices":[]})"},
      {R"("x")", R"({"devices":[]})"},
      {"", R"({"devices":[]})"},
      {R"({"devices":null})", internal("bad devices body: invalid type: null, expected a sequence")},
      {R"({"devices":[)" + bare + R"(,"canGit":null}]})",
       internal("bad devices body: invalid type: null, expected a boolean")},
      {R"({"devices":[)" + bare + R"(,"publicKey":"k"}]})", R"({"devices":[)" + bare + "," + kNoFlags + "}]}"},
      {R"({"devices":[{"canPush":true,"revoked":true,"allowedRoots":["/srv"],"expiresAt":"e","createdAt":"c",)"
       R"("role":"full","type":"signing","label":"L","id":"d2","canCreate":true}]})",
       R"({"devices":[{"id":"d2","label":"L","type":"signing","role":"full","createdAt":"c","expiresAt":"e",)"
       R"("revoked":true,"canCreate":true,"allowedSessions":null,"allowedRoots":["/srv"],"allowedAgents":null,)"
       R"("canWriteFiles":false,"canGit":false,"canCapture":false,"canKill":false,"canPreview":false,)"
       R"("canBrowseFiles":false,"canReadHistory":false,"canPush":true}]})"},
  };
  for (const auto& c : cases) {
    auto& stub = answering(200, c.reply);
    const auto got = outcome(admin_devices(*services_));
    if (c.want.rfind(R"({"kind")", 0) == 0) {
      // The reader's text is its own; the start is what the page relies on.
      EXPECT_NE(got.find(R"("detail":"bad devices body: )"), std::string::npos) << c.reply << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.reply;
    }
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_EQ(stub.requests()[0].target, "/admin/devices");
  }
}

TEST_F(AdminDevicesTest, DeviceRequestsCarryTheirBodiesAndEscapedIds) {
  auto& stub = answering(200, R"({"ok":true})");
  auto patch = [](const char* text) { return *permissions_patch_from_json(*json::parse_strict(text)); };
  ASSERT_TRUE(admin_pair_device(*services_, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(admin_pair_device(*services_, "   ", Json(30), std::vector<std::string>{}));
  ASSERT_TRUE(admin_pair_device(*services_, " Office ", std::nullopt, std::vector<std::string>{"/srv"}));
  ASSERT_TRUE(admin_set_device_permissions(*services_, "d1", patch("{}")));
  ASSERT_TRUE(admin_set_device_permissions(*services_, "d1", patch(R"({"allowedRoots":null})")));
  ASSERT_TRUE(admin_set_device_permissions(*services_, "d1", patch(R"({"allowedRoots":[]})")));
  ASSERT_TRUE(admin_set_device_permissions(*services_, "d1", patch(R"({"role":null,"canGit":null})")));
  ASSERT_TRUE(admin_set_device_permissions(*services_, "d1", patch(R"({"canGit":false})")));
  ASSERT_TRUE(admin_revoke_device(*services_, "a/b"));
  ASSERT_TRUE(admin_set_device_blocked(*services_, "d1", false));
  ASSERT_TRUE(admin_set_device_role(*services_, "d1", "Admin"));
  ASSERT_TRUE(admin_rename_device(*services_, "0123456789abcdef0123456789abcdef", " n "));
  struct Want {
    std::string method, target, body;
  };
  const std::vector<Want> want = {
      {"POST", "/admin/devices/pair", "{}"},
      {"POST", "/admin/devices/pair", R"({"ttlDays":30.0})"},
      {"POST", "/admin/devices/pair", R"({"allowedRoots":["/srv"],"label":" Office "})"},
      {"POST", "/admin/devices/d1/permissions", "{}"},
      {"POST", "/admin/devices/d1/permissions", R"({"allowedRoots":null})"},
      {"POST", "/admin/devices/d1/permissions", R"({"allowedRoots":[]})"},
      {"POST", "/admin/devices/d1/permissions", "{}"},
      {"POST", "/admin/devices/d1/permissions", R"({"canGit":false})"},
      {"DELETE", "/admin/devices/a%2Fb", ""},
      {"POST", "/admin/devices/d1/block", R"({"blocked":false})"},
      {"POST", "/admin/devices/d1/role", R"({"role":"Admin"})"},
      {"PATCH", "/admin/devices/0123456789abcdef0123456789abcdef", R"({"name":" n "})"},
  };
  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method) << i;
    EXPECT_EQ(seen[i].target, want[i].target) << i;
    EXPECT_EQ(seen[i].body, want[i].body) << i;
  }
}

TEST_F(AdminDevicesTest, UnsafeIdsAreRefusedBeforeAnyRequest) {
  auto& stub = answering(200, "{}");
  const std::vector<std::pair<std::string, std::string>> devices = {
      {"", R"("")"}, {"a/b", R"("a/b")"}, {"\xC3\xBC" "1", "\"\xC3\xBC" "1\""}, {"a\"b\\\t\x01", R"("a\"b\\\t\u0001")"}};
  for (const auto& [id, quoted] : devices)
    EXPECT_EQ(outcome(admin_rename_device(*services_, id, "n")), internal("unsafe device id: " + quoted)) << id;
  for (const std::string id : {"", "a/b", "a.b", "a b", "\xC3\xA9"}) {
    const auto want = internal("unsafe session id: " + quoted_id(id));
    EXPECT_EQ(outcome(admin_kill_session(*services_, id)), want) << id;
    EXPECT_EQ(outcome(admin_rename_session(*services_, id, "n")), want) << id;
  }
  EXPECT_TRUE(stub.requests().empty());
  // 65 id characters pass here; the daemon judges the length.
  ASSERT_TRUE(admin_kill_session(*services_, std::string(65, 'a')));
  ASSERT_TRUE(admin_rename_session(*services_, "s1", "  spaced  "));
  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/admin/sessions/" + std::string(65, 'a'));
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].body, R"({"name":"  spaced  "})");
}

TEST_F(AdminDevicesTest, TheSessionListDropsExtrasAndShortensFolders) {
  struct Case {
    std::string reply, want;
  };
  const std::vector<Case> cases = {
      {R"({"sessions":[{"id":"s1","restored":true,"cwd":"/home/ann/src/app","subscribers":2,"agent":"a"}]})",
       R"({"sessions":[{"id":"s1","subscribers":2,"agent":"a","cwd":"~/src/app","name":null}]})"},
      {R"({"sessions":[{"id":"s1","cwd":""}]})",
       R"({"sessions":[{"id":"s1","subscribers":0,"agent":null,"cwd":null,"name":null}]})"},
      {"[]", R"({"sessions":[]})"},
      {"{}", R"({"sessions":[]})"},
  };
  for (const auto& c : cases) {
    answering(200, c.reply);
    EXPECT_EQ(outcome(admin_sessions(*services_, "/home/ann/")), c.want) << c.reply;
  }
  for (const std::string reply : {R"({"sessions":null})", R"({"sessions":[{"cwd":"/"}]})",
                                  R"({"sessions":[{"id":"s","subscribers":-1}]})"}) {
    answering(200, reply);
    const auto got = outcome(admin_sessions(*services_, "/home/ann"));
    EXPECT_NE(got.find(R"("kind":"internal")"), std::string::npos) << reply;
    EXPECT_NE(got.find(R"("detail":"bad sessions body: )"), std::string::npos) << reply << " -> " << got;
  }
  struct Folder {
    std::optional<std::string> home;
    std::string cwd;
    std::optional<std::string> want;
  };
  const std::vector<Folder> folders = {
      {"/home/ann/", "/home/ann", "~"},         {"/home/ann/", "/home/ann/src/app", "~/src/app"},
      {"/home/ann/", "/home/anna/x", "/home/anna/x"}, {"/home/ann/", "/tmp", "/tmp"},
      {"/home/ann/", "", std::nullopt},         {"/", "/home/ann", "/home/ann"},
      {"/", "/", "/"},                          {std::nullopt, "/home/ann", "/home/ann"},
  };
  for (const auto& f : folders) EXPECT_EQ(shorten_cwd(f.cwd, f.home), f.want) << f.cwd;
}

TEST_F(AdminDevicesTest, ASessionStartSendsTrimmedMembersUnlessTheToolIsRefused) {
  auto& stub = answering(201, R"({"id":"s1"})");
  const std::vector<std::string> roots = {" /a ", "", "  "};
  EXPECT_EQ(outcome(admin_create_session(*services_, false, " s1 ", "   ", std::nullopt, roots)), R"({"id":"s1"})");
  ASSERT_TRUE(admin_create_session(*services_, false, "s2", " claude ", " /w ", std::vector<std::string>{"", " "}));
  const auto refused = admin_create_session(*services_, true, "s3", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(outcome(refused),
            R"({"kind":"internal","status":null,"message":")" + std::string(kSessionsCantStart) +
                R"(","fields":null,"detail":"session host refused the bundled tool"})");
  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/admin/sessions");
  EXPECT_EQ(seen[0].body, R"({"id":"s1","roots":["/a"]})");
  EXPECT_EQ(seen[1].body, R"({"agent":"claude","cwd":"/w","id":"s2"})");
}

class AdminDevicesAgainstDaemonTest : public AdminDevicesTest {
 protected:
  AdminDevicesAgainstDaemonTest() {
    (void)desktop_runtime();
    ::unlink((home_.data_dir() + "/token").c_str());
    context_.home = home_.path();
    context_.data_dir = home_.data_dir();
    context_.log_dir = home_.path() + "/logs";
    context_.shipped_program = QUARLO_SHIPPED_TOOL;
  }
  ~AdminDevicesAgainstDaemonTest() override {
    (void)stop_bundled_server();
    EXPECT_TRUE(wait_for_stopped_server(30s));
  }
  std::uint16_t daemon_port_ = test::free_loopback_port();
  test::BundledStartEnv env_{daemon_port_};
  DesktopContext context_;
};

TEST_F(AdminDevicesAgainstDaemonTest, SessionsAndDeviceRefusalsThroughTheRealDaemon) {
  ASSERT_EQ(start_bundled(context_).kind, DaemonStartOutcome::Kind::kStarted);
  const std::string cwd = home_.path() + "/work";
  std::filesystem::create_directories(cwd);
  auto created = admin_create_session(*services_, false, "s1", std::nullopt, cwd, std::nullopt);
  ASSERT_TRUE(created) << outcome(created);
  EXPECT_TRUE(json::parse_strict(*created)->is_object());
  auto listed = admin_sessions(*services_, home_.path());
  ASSERT_TRUE(listed) << outcome(listed);
  EXPECT_NE(listed->find(R"("id":"s1")"), std::string::npos) << *listed;
  EXPECT_NE(listed->find(R"("cwd":"~/work")"), std::string::npos) << *listed;
  ASSERT_TRUE(admin_rename_session(*services_, "s1", "build"));
  listed = admin_sessions(*services_, home_.path());
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("name":"build")"), std::string::npos) << *listed;
  const auto long_id = admin_kill_session(*services_, std::string(65, 'a'));
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().kind, "http");
  EXPECT_EQ(outcome(admin_kill_session(*services_, "s1")), R"({"ok":true})");

  const auto role = admin_set_device_role(*services_, "nobody", "Admin");
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().kind, "http");
  const auto unknown = admin_set_device_blocked(*services_, "a/b", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, "http");
  EXPECT_EQ(unknown.error().status, 404);
  EXPECT_EQ(unknown.error().message, "no such device");
  auto devices = admin_devices(*services_);
  ASSERT_TRUE(devices) << outcome(devices);
  EXPECT_EQ(*devices, R"({"devices":[]})");
}

// A code from the pairing command registers a phone; the list then shows
// it, and each change shows in the next list.
TEST_F(AdminDevicesAgainstDaemonTest, APairedPhoneIsListedAndEachChangeShows) {
  ASSERT_EQ(start_bundled(context_).kind, DaemonStartOutcome::Kind::kStarted);
  auto paired = admin_pair_device(*services_, "Pixel", std::nullopt, std::nullopt);
  ASSERT_TRUE(paired) << outcome(paired);
  const auto code = json::parse_strict(*paired)->value("code", std::string());
  ASSERT_FALSE(code.empty()) << *paired;
  const std::string script = "import sys; sys.path.insert(0, sys.argv[1]); import phone\n"
                             "p = phone.Phone(int(sys.argv[2]))\n"
                             "r = p.register(sys.argv[3])\n"
                             "print(r.status, p.device_id)";
  const auto run = test::run_process({"python3", "-c", script, test::source_dir() + "/tests/e2e",
                                      std::to_string(daemon_port_), code});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.substr(0, 4), "201 ") << run.out;
  const std::string id = run.out.substr(4, run.out.find_last_not_of("\n") - 3);

  auto device = [&]() {
    auto listed = admin_devices(*services_);
    EXPECT_TRUE(listed) << outcome(listed);
    const auto devices = json::parse_strict(listed ? *listed : "{}")->value("devices", Json::array());
    EXPECT_EQ(devices.size(), 1u) << *listed;
    return devices.empty() ? Json() : devices[0];
  };
  Json d = device();
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["role"], "full");
  for (const char* flag : {"canCreate", "canWriteFiles", "canGit", "canCapture", "canKill", "canPreview",
                           "canBrowseFiles", "canReadHistory", "canPush"})
    EXPECT_EQ(d[flag], true) << flag;
  EXPECT_FALSE(d.contains("publicKey"));

  ASSERT_TRUE(admin_rename_device(*services_, id, "Tablet"));
  EXPECT_EQ(device()["label"], "Tablet");
  ASSERT_TRUE(admin_set_device_blocked(*services_, id, true));
  EXPECT_EQ(device()["revoked"], true);
  ASSERT_TRUE(admin_set_device_permissions(
      *services_, id, *permissions_patch_from_json(*json::parse_strict(R"({"canGit":false})"))));
  EXPECT_EQ(device()["canGit"], false);
  const auto role = admin_set_device_role(*services_, id, "Admin");
  ASSERT_FALSE(role);
  EXPECT_EQ(admin_error_to_json(role.error()),
            R"({"kind":"http","status":400,"message":"role must be one of full|operate|view","fields":null,)"
            R"("detail":null})");
  ASSERT_TRUE(admin_revoke_device(*services_, id));
  EXPECT_EQ(outcome(admin_devices(*services_)), R"({"devices":[]})");
}

}  // namespace
}  // namespace quarlo::desktop
