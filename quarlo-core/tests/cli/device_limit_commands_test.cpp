// `device allow`, `deny`, `folders`, `sessions` and `agents` against the
// real daemon (devices seeded in device-keys.json, the effect read back from
// the stored records), and against a stand-in where the daemon must refuse.
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/device_store.h"
#include "app/device_words.h"
#include "lib/json_record.h"
#include "session_backend/end_all.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using json::Json;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kPixel = "3f9a2c1e77aa";
constexpr const char* kTablet = "b7e10000";

class DeviceLimits : public testing::Test {
 protected:
  void SetUp() override {
    DeviceTable table;
    auto pixel = test::signing_device(kPixel, 1, "Pixel");
    pixel.permissions.canWriteFiles = false;
    pixel.permissions.canPush = false;
    insert_device(table, kPixel, pixel);
    auto tablet = test::signing_device(kTablet, 2, "Tablet");
    tablet.permissions.role = Role::kOperate;
    tablet.permissions.canCreate = false;
    insert_device(table, kTablet, tablet);
    ASSERT_TRUE(save_device_keys(table));
    daemon_ = std::make_unique<test::DaemonProcess>(home_.path());
    std::filesystem::create_directories(home_.path() + "/app/docs");
  }
  void TearDown() override { (void)end_all_sessions(); }

  // `quarlo device <args>` run in the folder `app` of the home.
  test::ProcessResult device(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",
                                     home_.path() + "/app",
                                     test::quarlo_bin(),
                                     "device"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, {{"HOME", home_.path()},
                                    {"PORT", std::to_string(daemon_->port())},
                                    {"QUARLO_TOKEN", std::nullopt}});
  }
  // A stored flag; the store leaves out flags that are on.
  bool flag(const std::string& id, const std::string& key) { return stored(id).value(key, true); }
  // The device as device-keys.json stores it.
  Json stored(const std::string& id) {
    for (const auto& d : Json::parse(test::file_text(home_.data_dir() + "/device-keys.json")))
      if (d["id"] == id) return d;
    return Json();
  }

  test::TempHome home_;
  std::unique_ptr<test::DaemonProcess> daemon_;
};

TEST_F(DeviceLimits, AllowAndDenySwitchPermissions) {
  ASSERT_FALSE(flag(kPixel, "canWriteFiles"));
  ASSERT_FALSE(flag(kPixel, "canPush"));
  ASSERT_FALSE(flag(kTablet, "canCreate"));
  auto on = device({"allow", "pixel", "edit", "CANPUSH"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "\"Pixel\": Edit files, Receive notifications turned on.\n");
  EXPECT_TRUE(flag(kPixel, "canWriteFiles"));
  EXPECT_TRUE(flag(kPixel, "canPush"));

  auto start = device({"allow", "tablet", "start"});
  EXPECT_EQ(start.out,
            "\"Tablet\": Start new sessions turned on.\n"
            "Start new sessions only applies with full access — it has operate access. Change it "
            "with `quarlo device role b7e10000 full`.\n");
  EXPECT_TRUE(flag(kTablet, "canCreate"));

  auto off = device({"deny", "pixel", "notifications", "notifications"});
  EXPECT_EQ(off.out, "\"Pixel\": Receive notifications, Receive notifications turned off.\n");
  EXPECT_FALSE(flag(kPixel, "canPush"));

  const std::string before = test::file_text(home_.data_dir() + "/device-keys.json");
  auto bogus = device({"deny", "pixel", "edit", "bogus"});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "quarlo: \"bogus\" isn't a permission.\n" + permissions_block() + "\n");
  EXPECT_EQ(bogus.err.substr(bogus.err.find("Permissions:")),
            "Permissions:\n"
            "  start          Start new sessions        (full access only)\n"
            "  edit           Edit files                (full access only)\n"
            "  screen         See the screen            (full access only)\n"
            "  close          Close sessions            (full access only)\n"
            "  preview        Open web preview          (full access only)\n"
            "  files          Browse files\n"
            "  notifications  Receive notifications\n");
  for (const auto& [typed, shown] : std::vector<std::pair<std::string, std::string>>{
           {"history", "history"}, {" CanReadHistory ", "CanReadHistory"}}) {
    auto r = device({"allow", "pixel", typed});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarlo: \"" + shown +
                         "\" isn't a setting any more: the log is read on this computer, with "
                         "`quarlo audit`.\n");
  }
  EXPECT_EQ(test::file_text(home_.data_dir() + "/device-keys.json"), before);
}

TEST_F(DeviceLimits, FoldersAreAddedRemovedAndShown) {
  const std::string no_limit =
      "\"Pixel\" has no folder limit of its own: it may browse files in any folder this computer "
      "allows.\nThis computer: any folder.\n";
  EXPECT_EQ(device({"folders", "pixel"}).out, no_limit);

  const std::string docs = home_.path() + "/app/docs";
  const std::string limited =
      "\"Pixel\" may browse files only in (the terminal is not limited):\n  " + docs +
      "\nThis computer: any folder.\n";
  auto added = device({"folders", "pixel", "--add", "./docs"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, limited);
  EXPECT_EQ(stored(kPixel)["allowedRoots"], Json::array({docs}));
  EXPECT_EQ(device({"folders", "pixel", "--add", "docs/"}).out, limited);
  EXPECT_EQ(stored(kPixel)["allowedRoots"], Json::array({docs}));

  auto nope = device({"folders", "pixel", "--add", "./nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.err, "quarlo: There is no folder ./nope on this computer.\n");
  auto not_its = device({"folders", "pixel", "--remove", "~/x"});
  EXPECT_EQ(not_its.err,
            "quarlo: ~/x isn't one of its folders. See `quarlo device folders 3f9a2c1e`.\n");
  auto comma = device({"folders", "pixel", "--add", "a,b"});
  EXPECT_EQ(comma.err, "quarlo: A folder name can't contain a comma or a line break.\n");

  // Removing the last folder lifts the device's own limit.
  EXPECT_EQ(device({"folders", "pixel", "--remove", "~/app/docs/"}).out, no_limit);
  EXPECT_TRUE(stored(kPixel).value("allowedRoots", Json()).is_null());
  ASSERT_EQ(device({"folders", "pixel", "--add", "./docs"}).status, 0);
  EXPECT_EQ(device({"folders", "pixel", "--all"}).out, no_limit);
  EXPECT_TRUE(stored(kPixel).value("allowedRoots", Json()).is_null());
}

TEST_F(DeviceLimits, SessionAndAgentLists) {
  auto empty = device({"sessions", "pixel", "--only", " , "});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "quarlo: List at least one, separated by commas — or use --all.\n");
  auto bad = device({"sessions", "pixel", "--only", "build,a b"});
  EXPECT_EQ(bad.err,
            "quarlo: A session id is letters, digits, - and _ only. See `quarlo session list`.\n");
  EXPECT_FALSE(stored(kPixel).contains("allowedSessions"));

  EXPECT_EQ(device({"sessions", "pixel"}).out, "Sessions: all sessions\n");
  // An id no live session has is kept (a session may be started under that
  // name later), with a word on standard error.
  ASSERT_EQ(test::start_shell_session(daemon_->port(), home_.path(), "api").status, 201);
  auto only = device({"sessions", "pixel", "--only", " build , api,"});
  EXPECT_EQ(only.status, 0);
  EXPECT_EQ(only.out, "\"Pixel\": Sessions now only build, api.\n");
  EXPECT_EQ(only.err,
            "No session is called build right now: the phone can open it once one is started "
            "with that name.\n");
  EXPECT_EQ(device({"sessions", "pixel", "--only", "api"}).err, "");
  EXPECT_EQ(device({"sessions", "pixel", "--only", " build , api,"}).status, 0);
  EXPECT_EQ(stored(kPixel)["allowedSessions"], Json::array({"build", "api"}));
  EXPECT_EQ(device({"sessions", "pixel"}).out, "Sessions: build, api\n");
  EXPECT_EQ(device({"sessions", "pixel", "--all"}).out, "\"Pixel\": Sessions now all sessions.\n");
  EXPECT_TRUE(stored(kPixel).value("allowedSessions", Json()).is_null());

  auto agents = test::http_get(daemon_->port(), "/admin/agents",
                               {{"Authorization", "Bearer " + daemon_->admin_token()}});
  std::string ids;
  const Json listed = Json::parse(agents.body);
  for (const auto& a : listed["agents"])
    ids += (ids.empty() ? "" : ", ") + a["id"].get<std::string>();
  auto nope = device({"agents", "pixel", "--only", "nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.err, "quarlo: \"nope\" isn't an agent here. Agents: " + ids + ".\n");
  EXPECT_EQ(device({"agents", "pixel"}).out, "Agents: any agent\n");
  EXPECT_EQ(device({"agents", "pixel", "--only", "shell"}).out,
            "\"Pixel\": Agents now only shell.\n");
  EXPECT_EQ(stored(kPixel)["allowedAgents"], Json::array({"shell"}));
  EXPECT_EQ(device({"agents", "pixel", "--all"}).out, "\"Pixel\": Agents now any agent.\n");
}

TEST(DeviceLimitsStandIn, ARefusalNamesFoldersAndAgentsAndBadWordsSendNothing) {
  test::TempDir home;
  test::AdminStandIn daemon([](const test::ScriptedRequest& r) {
    if (r.target == "/admin/devices")
      return test::CannedAnswer{200,
                                R"({"devices":[{"id":"3f9a","label":"Pixel","role":"full"}]})"};
    if (r.target.ends_with("/permissions")) return test::CannedAnswer{400, R"({"error":"no"})"};
    return test::CannedAnswer{200, "{}"};
  });
  const Env env = {{"HOME", home.path()}, {"PORT", std::to_string(daemon.port())}};
  auto r = test::run_quarlo({"device", "allow", "pixel", "edit", "CANPUSH"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quarlo: That wasn't accepted — check the folder is a full path, or the agent's "
            "name.\n");
  auto seen = daemon.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/admin/devices/3f9a/permissions");
  EXPECT_EQ(seen[1].body, R"({"canPush":true,"canWriteFiles":true})");

  EXPECT_EQ(test::run_quarlo({"device", "deny", "pixel", "bogus"}, env).status, 1);
  EXPECT_EQ(test::run_quarlo({"device", "folders", "pixel", "--add", ""}, env).err,
            "quarlo: Type a folder.\n");
  // The bad word asked nothing; the blank folder only what the lookup and
  // the summary read.
  seen = daemon.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].target, "/admin/devices");
  EXPECT_EQ(seen[3].target, "/admin/config");
}

}  // namespace
}  // namespace quarlo::cli
