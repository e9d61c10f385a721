// The device commands: lookup and naming rules in-process; the commands as
// processes against a stand-in that answers as the device admin routes do,
// and the lockout commands against the real daemon.
#include "commands/device_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "auth/device_store.h"
#include "lib/json_record.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using json::Json;
using test::CannedAnswer;

DeviceView device(std::string id, std::string label) {
  DeviceView d;
  d.id = std::move(id);
  d.label = std::move(label);
  return d;
}

TEST(DeviceLookup, FindsByIdThenIdPrefixThenLabel) {
  const std::vector<DeviceView> devices = {
      device("3f9a2c1e77", "Pixel"), device("3f9b0000", "Kitchen iPad"), device("ab12cd", "Tablet"),
      device("zz99", "ab"), device("Q", "Office")};
  struct Case {
    std::string typed;
    std::string want_id;  // empty: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"3f9a2c1e77", "3f9a2c1e77", ""},
      {"3F9A", "3f9a2c1e77", ""},
      {"  3f9b  ", "3f9b0000", ""},
      {"kitchen IPAD", "3f9b0000", ""},  // a blank: labels only
      {"pixel", "3f9a2c1e77", ""},
      {"ab", "ab12cd", ""},  // an id prefix wins over a label
      {"Q", "Q", ""},        // exact id, even upper case
      {"q", "", "No paired device matches \"q\". See `quarlo device list`."},
      {"3f9", "",
       "More than one device matches \"3f9\" — use more of its id from `quarlo device list`."},
      {"nomatch", "", "No paired device matches \"nomatch\". See `quarlo device list`."},
      {"", "", "No paired device matches \"\". See `quarlo device list`."},
  };
  for (const auto& c : cases) {
    auto found = find_device(devices, c.typed);
    if (c.want_id.empty()) {
      ASSERT_FALSE(found) << c.typed;
      EXPECT_EQ(found.error(), c.error) << c.typed;
    } else {
      ASSERT_TRUE(found) << c.typed << ": " << found.error();
      EXPECT_EQ(found->id, c.want_id) << c.typed;
    }
  }
  // Two labels alike, ignoring case.
  auto twins = find_device({device("a1", "Tab"), device("b2", "TAB")}, "tab");
  ASSERT_FALSE(twins);
  EXPECT_EQ(twins.error(),
            "More than one device matches \"tab\" — use more of its id from `quarlo device list`.");
}

TEST(DeviceLookup, NamesAndSmallTexts) {
  EXPECT_EQ(device_display_name(device("3f9a2c1e77", "Pixel")), "\"Pixel\"");
  EXPECT_EQ(device_display_name(device("3f9a2c1e77", "")), "device 3f9a2c1e");
  EXPECT_EQ(short_id("abc"), "abc");
  EXPECT_EQ(short_id("0123456789"), "01234567");
  EXPECT_TRUE(role_text_grants("full", "canCreate"));
  EXPECT_FALSE(role_text_grants("operate", "canCreate"));
  EXPECT_FALSE(role_text_grants("FULL", "canCreate"));  // only "full" is full
  EXPECT_TRUE(role_text_grants("anything", "canPush"));
  EXPECT_FALSE(role_text_grants("full", "canGit"));
  EXPECT_TRUE(is_wss_url("wss://relay.example/x"));
  EXPECT_FALSE(is_wss_url("ws://10.0.0.2:38787/ws"));
  EXPECT_EQ(limit_text(std::nullopt, "any agent"), "any agent");
  EXPECT_EQ(limit_text(std::vector<std::string>{}, "any agent"), "none");
  EXPECT_EQ(limit_text(std::vector<std::string>{"a", "b"}, "x"), "a, b");
  for (auto [secs, minutes] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 1}, {20, 1}, {29, 1}, {89, 1}, {90, 2}, {149, 2}, {150, 3}, {900, 15}})
    EXPECT_EQ(lockout_minutes(secs), minutes) << secs;
  EXPECT_EQ(lockouts_cleared_text(1), "Lockout cleared");
  EXPECT_EQ(lockouts_cleared_text(3), "3 lockouts cleared");
  EXPECT_FALSE(lockout_banner({}));
  const auto one = lockout_banner({{3, 200}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "Pairing is blocked from one address");
  EXPECT_EQ(one->explanation,
            "Too many failed attempts, so this computer stopped answering them. It clears itself "
            "in 3 minutes, or you can clear it now. Pairing codes are single-use — if you scanned "
            "one twice, generate a new QR.");
  EXPECT_EQ(lockout_banner({{1, 20}, {2, 30}})->title, "Pairing is blocked from 2 addresses");
  EXPECT_EQ(lockout_summary({{3, 20}, {12, 150}}),
            "Pairing is blocked from 2 addresses\n"
            "Too many failed attempts, so this computer stopped answering them. It clears itself "
            "in 3 minutes, or you can clear it now. Pairing codes are single-use — if you scanned "
            "one twice, generate a new QR.\n"
            "  3 failed attempts · clears in 1 min\n"
            "  12 failed attempts · clears in 3 min\n"
            "\n"
            "Clear it: quarlo device unlock\n");
}

// The flags of a device as the admin list shows them.
Json flags(bool full_only_on) {
  Json d = Json::object();
  for (auto key : {"canCreate", "canWriteFiles", "canCapture", "canKill", "canPreview"})
    d[key] = full_only_on;
  for (auto key : {"canBrowseFiles", "canReadHistory", "canPush"}) d[key] = true;
  return d;
}

// Stands in for the daemon's device routes: answers GET /admin/devices and
// /admin/config from the given texts and every change with {}.
class DeviceRoutes : public testing::Test {
 protected:
  void SetUp() override {
    Json pixel = flags(false);
    pixel.update(Json{{"id", "3f9a2c1e77aa"},
                      {"label", "Pixel"},
                      {"role", "view"},
                      {"createdAt", "2026-03-04T05:06:07Z"},
                      {"allowedRoots", nullptr},
                      {"allowedSessions", Json::array()},
                      {"allowedAgents", {"claude", "shell"}}});
    Json tablet = flags(true);
    tablet.update(Json{{"id", "ab12"},
                       {"label", ""},
                       {"role", "full"},
                       {"revoked", true},
                       {"createdAt", "2026-01"}});
    Json long_name = flags(true);
    long_name.update(Json{{"id", "0123456789"},
                          {"label", std::string(40, 'L')},
                          {"role", "operate"},
                          {"createdAt", "2025-12-31T23:59:59Z"}});
    answer_devices(Json{{"devices", {pixel, tablet, long_name}}}.dump());
  }

  test::ProcessResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"device"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_quarlo(argv, {{"HOME", home_.path()},
                                   {"PORT", std::to_string(server_.port())},
                                   {"QUARLO_TOKEN", std::nullopt}});
  }
  // The requests after the listing that lookups make.
  std::vector<test::ScriptedRequest> changes() {
    std::vector<test::ScriptedRequest> out;
    for (auto& r : server_.requests())
      if (r.method != "GET") out.push_back(r);
    return out;
  }

  void answer_devices(std::string text) {
    std::lock_guard lock(mu_);
    devices_ = std::move(text);
  }
  void answer_config(std::string text) {
    std::lock_guard lock(mu_);
    config_ = std::move(text);
  }

  std::mutex mu_;  // the answers, read by the server's thread
  std::string devices_;
  std::string config_ = R"({"config":{},"locked":[]})";
  test::TempDir home_;
  test::AdminStandIn server_{[this](const test::ScriptedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "GET" && r.target == "/admin/devices") return CannedAnswer{200, devices_};
    if (r.method == "GET" && r.target == "/admin/config") return CannedAnswer{200, config_};
    return CannedAnswer{200, "{}"};
  }};
};

TEST_F(DeviceRoutes, ListShowsOneLinePerDeviceInTheDaemonsOrder) {
  auto r = run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A name wider than the column is cut with "…".
  const std::string w28 = std::string(27, 'L') + "\u2026";
  EXPECT_EQ(r.out,
            "ID        NAME                          ACCESS   PAIRED      STATUS\n"
            "3f9a2c1e  Pixel                         view     2026-03-04  active\n"
            "ab12      (unnamed)                     full     2026-01     blocked\n"
            "01234567  " +
                w28 + "  operate  2025-12-31  active\n");

  // Wide characters take two columns: the columns after them stay in line,
  // and a cut never splits one.
  answer_devices(
      R"({"devices":[{"id":"aaaa0000","label":"\u96fb\u8a71\ud83d\udcf1","role":"full","createdAt":"2026-05-06"},)"
      R"({"id":"bbbb0000","label":"\u65e5\u672c\u8a9e\u306e\u96fb\u8a71\u65e5\u672c\u8a9e\u306e\u96fb\u8a71\u65e5\u672c\u8a9e","role":"view","createdAt":"2026-05-06"}]})");
  EXPECT_EQ(run({"list"}).out,
            "ID        NAME                          ACCESS   PAIRED      STATUS\n"
            "aaaa0000  \u96fb\u8a71\U0001F4F1" + std::string(22, ' ') +
                "  full     2026-05-06  active\n"
                "bbbb0000  \u65e5\u672c\u8a9e\u306e\u96fb\u8a71\u65e5\u672c\u8a9e\u306e\u96fb"
                "\u8a71\u65e5\u2026   view     2026-05-06  active\n");

  answer_devices(
      R"({"devices":[{"id":"c0ffee00","label":"abc","role":"full","createdAt":"2026-05-06T00:00:00Z"}]})");
  EXPECT_EQ(run({"list"}).out,
            "ID        NAME  ACCESS   PAIRED      STATUS\n"
            "c0ffee00  abc   full     2026-05-06  active\n");
  answer_devices(R"({"devices":[]})");
  EXPECT_EQ(run({"list"}).out, "No phones paired yet. Pair one with `quarlo pair`.\n");
  answer_devices(R"({"other":[]})");
  auto broken = run({"list"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err,
            "quarlo: Something went wrong on this computer. Try again, or run `quarlo doctor`.\n");
}

TEST_F(DeviceRoutes, ShowTellsEverythingADeviceMayDoAndReach) {
  auto view = run({"show", "pixel"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_EQ(view.out,
            "Pixel\n"
            "  Access        view\n"
            "  Permissions\n"
            "    [ ] Start new sessions     start  (needs full access)\n"
            "    [ ] Edit files             edit  (needs full access)\n"
            "    [ ] See the screen         screen  (needs full access)\n"
            "    [ ] Close sessions         close  (needs full access)\n"
            "    [ ] Open web preview       preview  (needs full access)\n"
            "    [x] Browse files           files\n"
            "    [x] Receive notifications  notifications\n"
            "  Folders       any folder\n"
            "  Sessions      none\n"
            "  Agents        claude, shell\n");

  answer_config(R"({"config":{"allowedRoots":["/srv/a","/srv/b"]}})");
  auto blocked = run({"show", "ab12"});
  EXPECT_EQ(blocked.out,
            "device ab12\n"
            "  Access        full (blocked)\n"
            "  Permissions\n"
            "    [x] Start new sessions     start\n"
            "    [x] Edit files             edit\n"
            "    [x] See the screen         screen\n"
            "    [x] Close sessions         close\n"
            "    [x] Open web preview       preview\n"
            "    [x] Browse files           files\n"
            "    [x] Receive notifications  notifications\n"
            "  Folders       this computer's folders (/srv/a, /srv/b)\n"
            "  Sessions      all sessions\n"
            "  Agents        any agent\n");
  EXPECT_TRUE(changes().empty());
}

TEST_F(DeviceRoutes, ChangesSayWhatHappened) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {{"revoke", "3f9a"},
       "Removed \"Pixel\". It is disconnected now.\nTo use it again, pair it with `quarlo pair`.\n",
       "DELETE",
       "/admin/devices/3f9a2c1e77aa",
       ""},
      {{"block", "Pixel"},
       "Blocked \"Pixel\". It is disconnected now.\nLet it back in with `quarlo device unblock "
       "3f9a2c1e`.\n",
       "POST",
       "/admin/devices/3f9a2c1e77aa/block",
       R"({"blocked":true})"},
      {{"unblock", "Pixel"},
       "Unblocked \"Pixel\". It can connect again.\n",
       "POST",
       "/admin/devices/3f9a2c1e77aa/block",
       R"({"blocked":false})"},
      {{"rename", "pixel", "  Kitchen  "},
       "Renamed \"Pixel\" to \"Kitchen\".\n",
       "PATCH",
       "/admin/devices/3f9a2c1e77aa",
       R"({"name":"Kitchen"})"},
      {{"role", "pixel", " VIEW "},
       "\"Pixel\" now has view access.\n",
       "POST",
       "/admin/devices/3f9a2c1e77aa/role",
       R"({"role":"view"})"},
      {{"revoke", "ab12"},
       "Removed device ab12. It is disconnected now.\nTo use it again, pair it with `quarlo "
       "pair`.\n",
       "DELETE",
       "/admin/devices/ab12",
       ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = changes().size();
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
    auto seen = changes();
    ASSERT_EQ(seen.size(), before + 1) << c.args[0];
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
  }
}

TEST_F(DeviceRoutes, BadArgumentsAreRefusedBeforeAnyRequest) {
  for (const auto& name : {std::string(65, 'n'), std::string("a\u0085b"), std::string("   ")}) {
    auto r = run({"rename", "pixel", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarlo: a device name is 1 to 64 characters\n");
  }
  EXPECT_EQ(run({"rename", "pixel", std::string(64, 'n')}).status, 0);
  const std::size_t after_rename = server_.requests().size();

  auto role = run({"role", "abc", "admin"});
  EXPECT_EQ(role.status, 1);
  EXPECT_EQ(role.out, "");
  EXPECT_EQ(role.err,
            "quarlo: \"admin\" isn't an access level.\n"
            "Access levels:\n"
            "  full     everything: start and close sessions, change files, commit\n"
            "  operate  type into sessions, but not start or close them or change files\n"
            "  view     watch only: can't type or change anything\n");
  EXPECT_EQ(server_.requests().size(), after_rename);

  auto missing = run({"block", "nomatch"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "quarlo: No paired device matches \"nomatch\". See `quarlo device list`.\n");
  EXPECT_EQ(changes().size(), 1u);  // the 64-character rename only
}

TEST(DeviceCommands, NotRunningSaysHowToStartIt) {
  test::TempDir home;
  const auto port = std::to_string(test::free_loopback_port());
  auto plain = test::run_quarlo({"device", "list"}, {{"HOME", home.path()}, {"PORT", port}});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "quarlo: not running on this computer. Open the quarlo app.\n");
  const std::string copy = test::place_quarlo_copy(home.path() + "/pkg");
  test::put_file(home.path() + "/pkg/.headless", "");
  auto standalone =
      test::run_process({copy, "device", "list"}, {{"HOME", home.path()}, {"PORT", port}});
  EXPECT_EQ(standalone.status, 1);
  EXPECT_EQ(standalone.err,
            "quarlo: not running on this computer. Start it with `quarlo start`.\n");
}

TEST(DeviceCommands, ChangesReachTheRealDaemon) {
  test::TempHome home;
  {
    DeviceTable table;
    insert_device(table, "3f9a2c1e77aa",
                  test::signing_device("3f9a2c1e77aa", 1, "Pixel", "2026-03-04T05:06:07Z"));
    insert_device(table, "b7e10000", test::signing_device("b7e10000", 2, "Tablet"));
    ASSERT_TRUE(save_device_keys(table));
  }
  test::DaemonProcess daemon(home.path());
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path()}, {"PORT", std::to_string(daemon.port())}};
  auto device = [&](const std::string& id) {
    auto r = test::http_get(daemon.port(), "/admin/devices",
                            {{"Authorization", "Bearer " + daemon.admin_token()}});
    EXPECT_EQ(r.status, 200) << r.body;
    const Json listed = Json::parse(r.body);
    for (const auto& d : listed["devices"])
      if (d["id"] == id) return d;
    return Json();
  };
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "device");
    auto r = test::run_quarlo(args, env);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
    return r.out;
  };

  EXPECT_EQ(run({"list"}),
            "ID        NAME    ACCESS   PAIRED      STATUS\n"
            "3f9a2c1e  Pixel   full     2026-03-04  active\n"
            "b7e10000  Tablet  full     2024-01-01  active\n");
  EXPECT_EQ(run({"block", "3F9A"}),
            "Blocked \"Pixel\". It is disconnected now.\n"
            "Let it back in with `quarlo device unblock 3f9a2c1e`.\n");
  EXPECT_EQ(device("3f9a2c1e77aa")["revoked"], true);
  EXPECT_EQ(run({"unblock", "pixel"}), "Unblocked \"Pixel\". It can connect again.\n");
  EXPECT_NE(device("3f9a2c1e77aa").value("revoked", false), true);
  EXPECT_EQ(run({"rename", "pixel", "Kitchen"}), "Renamed \"Pixel\" to \"Kitchen\".\n");
  EXPECT_EQ(device("3f9a2c1e77aa")["label"], "Kitchen");
  EXPECT_EQ(run({"role", "kitchen", " VIEW "}), "\"Kitchen\" now has view access.\n");
  EXPECT_EQ(device("3f9a2c1e77aa")["role"], "view");
  EXPECT_NE(run({"show", "3f9a"}).find("  Access        view\n"), std::string::npos);
  EXPECT_EQ(run({"revoke", "b7e1"}),
            "Removed \"Tablet\". It is disconnected now.\nTo use it again, pair it with `quarlo "
            "pair`.\n");
  EXPECT_TRUE(device("b7e10000").is_null());
  EXPECT_FALSE(device("3f9a2c1e77aa").is_null());
}

TEST(DeviceCommands, LockoutsFromTheRealDaemon) {
  test::TempDir home;
  test::DaemonProcess daemon(home.path());
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path()}, {"PORT", std::to_string(daemon.port())}};
  EXPECT_EQ(test::run_quarlo({"device", "lockouts"}, env).out,
            "Nothing is blocked — pairing is open.\n");
  // Ten wrong credentials from this address lock it out.
  for (int i = 0; i < 10; ++i)
    test::http_get(daemon.port(), "/sessions", {{"Authorization", "Bearer not-a-device"}});
  auto blocked = test::run_quarlo({"device", "lockouts"}, env);
  EXPECT_EQ(blocked.status, 0) << blocked.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      blocked.out, m,
      std::regex("Pairing is blocked from one address\n"
                 "Too many failed attempts, so this computer stopped answering them\\. It clears "
                 "itself in ([0-9]+) minutes, or you can clear it now\\. Pairing codes are "
                 "single-use — if you scanned one twice, generate a new QR\\.\n"
                 "  10 failed attempts · clears in ([0-9]+) min\n"
                 "\n"
                 "Clear it: quarlo device unlock\n")))
      << blocked.out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_EQ(test::run_quarlo({"device", "unlock"}, env).out, "Lockout cleared\n");
  EXPECT_EQ(test::run_quarlo({"device", "unlock"}, env).out, "Nothing was blocked.\n");
  EXPECT_EQ(test::run_quarlo({"device", "lockouts"}, env).out,
            "Nothing is blocked — pairing is open.\n");
}

}  // namespace
}  // namespace quarlo::cli
