// The manager's actions on its state: admin actions against a real daemon
// holding the phone "Kitchen", or against a stand-in for answers the daemon
// does not give (refusals, lockout counts, agents, audit days); the
// pairing panel, the folder and agent lists, the filter choosers, and what
// a menu entry does when chosen.
#include "tui/actions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/audit_commands.h"
#include "commands/device_commands.h"
#include "lib/files.h"
#include "support/admin_stand_in.h"
#include "support/manager_frames.h"
#include "support/manager_keys.h"
#include "support/phone_daemon.h"
#include "support/test_support.h"
#include "tui/menu_items.h"

namespace quarlo::cli::tui {
namespace {

using test::CannedAnswer;
using test::ScriptedRequest;
using Json = nlohmann::json;

// The phone of test::kHistoryReader.
const std::string kKitchen = "reader";

ActionWorld no_wsl() {
  ActionWorld w;
  w.wsl = WslProbe{[] { return false; }, [] { return std::nullopt; }, [] { return false; }};
  return w;
}

App running_app(std::vector<DeviceView> devices = {}) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.devices = std::move(devices);
  return new_app(std::move(s));
}

struct Outcome {
  std::string text;
  bool ok = false;
};
Outcome run(App& app, CliAdminClient& client, const ManagerAction& action,
            const ActionWorld& world = no_wsl()) {
  app.status.reset();
  app_run_action(app, client, action, test::key_time(), world);
  if (!app.status) return {"(no status)", false};
  return {app.status->text, app.status->ok};
}

// A stand-in answering every request with one answer, and the requests.
struct StandIn {
  explicit StandIn(CannedAnswer answer)
      : server([answer](const ScriptedRequest&) { return answer; }) {}
  explicit StandIn(std::function<CannedAnswer(const ScriptedRequest&)> f) : server(std::move(f)) {}
  test::AdminStandIn server;
  CliAdminClient client{server.port(), "tok-1"};
};

// ---- the status table --------------------------------------------------------------

class RealDaemonActions : public testing::Test {
 protected:
  void SetUp() override {
    daemon_.start();
    const auto renamed = daemon_.admin("PATCH", "/admin/devices/" + kKitchen, R"({"name":"Old"})");
    ASSERT_EQ(renamed.status / 100, 2) << renamed.status << renamed.body;
  }
  // Kitchen as the daemon lists it now.
  std::optional<DeviceView> device() {
    CliAdminClient client(daemon_.daemon().port(), daemon_.daemon().admin_token());
    auto devices = client.get_devices();
    if (!devices) return std::nullopt;
    if (const DeviceView* d = find_device_view(*devices, kKitchen)) return *d;
    return std::nullopt;
  }
  test::TempHome home_;
  test::PhoneDaemon daemon_{{test::kHistoryReader}};
};

TEST_F(RealDaemonActions, EachActionLeavesItsStatusAndItsChange) {
  CliAdminClient client(daemon_.daemon().port(), daemon_.daemon().admin_token());
  App app = running_app({test::manager_device(kKitchen, "Old")});

  struct Case {
    ManagerAction action;
    std::string text;
    std::function<bool(const DeviceView&)> changed;  // on the device afterwards
  };
  const std::vector<Case> cases = {
      {action::RenameDevice{kKitchen, "  Kitchen  "}, "Renamed to “Kitchen”.",
       [](const DeviceView& d) { return d.label == "Kitchen"; }},
      {action::SetAccessLevel{kKitchen, "operate"}, "Access set to operate.",
       [](const DeviceView& d) { return d.role == "operate"; }},
      {action::SetBlocked{kKitchen, true}, "Blocked. It is disconnected now.",
       [](const DeviceView& d) { return d.revoked; }},
      {action::SetBlocked{kKitchen, false}, "Unblocked. It can connect again.",
       [](const DeviceView& d) { return !d.revoked; }},
      {action::SetPermissions{kKitchen, {"canPush", true}}, "Saved.",
       [](const DeviceView& d) { return has_permission(d, "canPush"); }},
      {action::SetPermissions{kKitchen, {"canPush", false}}, "Saved.",
       [](const DeviceView& d) { return !has_permission(d, "canPush"); }},
  };
  for (const auto& c : cases) {
    const Outcome o = run(app, client, c.action);
    EXPECT_EQ(o.text, c.text);
    EXPECT_TRUE(o.ok) << c.text;
    const auto now = device();
    ASSERT_TRUE(now) << c.text;
    EXPECT_TRUE(c.changed(*now)) << c.text;
    EXPECT_FALSE(app.overlay) << c.text;
  }

  ASSERT_EQ(daemon_.start_session("s-end").status / 100, 2);
  Outcome o = run(app, client, action::EndSession{"s-end"});
  EXPECT_EQ(o.text, "Ended.");
  EXPECT_TRUE(o.ok);

  o = run(app, client, action::RemoveDevice{kKitchen});
  EXPECT_EQ(o.text, "Removed. To use it again, pair it.");
  EXPECT_TRUE(o.ok);
  EXPECT_FALSE(device());
  // Gone now: the daemon's not-found, as a failure that changes nothing else.
  app.selection = 0;
  o = run(app, client, action::SetAccessLevel{kKitchen, "view"});
  EXPECT_EQ(o.text, admin_failure_text(AdminError::kNotFound));
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(app.overlay);
}

TEST_F(RealDaemonActions, PairAndReconnectOpenThePanelWithAFreshCode) {
  CliAdminClient client(daemon_.daemon().port(), daemon_.daemon().admin_token());
  App app = running_app({test::manager_device(kKitchen, "Kitchen")});
  app.snapshot.signed_in = true;
  app.snapshot.remote_on = true;
  app.overlay = overlay::Help{};
  ActionWorld nat;
  nat.wsl = WslProbe{[] { return true; }, [] { return std::string("nat"); }, [] { return false; }};

  app_run_action(app, client, action::Pair{}, test::key_time(), nat);
  ASSERT_TRUE(app.overlay && std::holds_alternative<PairPanel>(*app.overlay))
      << test::overlay_text(app.overlay);
  const PairPanel first = std::get<PairPanel>(*app.overlay);
  EXPECT_FALSE(first.code.empty());
  EXPECT_FALSE(first.url.empty());
  EXPECT_EQ(Json::parse(first.qr_text).dump().find(first.code) != std::string::npos, true)
      << first.qr_text;
  EXPECT_NE(first.qr_text.find(first.url), std::string::npos);
  EXPECT_EQ(first.known_ids, std::vector<std::string>{kKitchen});
  EXPECT_EQ(first.reconnect_id, std::nullopt);
  EXPECT_EQ(first.opened, test::key_time());
  EXPECT_EQ(first.lifetime_secs, 900u);
  EXPECT_TRUE(first.reach_anywhere);
  EXPECT_TRUE(first.wsl_nat);
  EXPECT_FALSE(app.status);

  app.snapshot.remote_on = false;
  app_run_action(app, client, action::Reconnect{kKitchen}, test::key_time(), no_wsl());
  ASSERT_TRUE(app.overlay && std::holds_alternative<PairPanel>(*app.overlay));
  const PairPanel again = std::get<PairPanel>(*app.overlay);
  EXPECT_EQ(again.reconnect_id, kKitchen);
  EXPECT_NE(again.code, first.code);
  EXPECT_FALSE(again.reach_anywhere);
  EXPECT_FALSE(again.wsl_nat);
}

TEST(ActionStatus, RefusalsAndCountsTheDaemonDoesNotGive) {
  struct Case {
    std::string name;
    CannedAnswer answer;
    ManagerAction action;
    std::string text;
    bool ok;
    std::size_t requests;
  };
  const std::string long_name(65, 'k');
  const std::vector<Case> cases = {
      {"empty name", {}, action::RenameDevice{"d1", "   "}, "A name is 1 to 64 characters.", false, 0},
      {"65 characters", {}, action::RenameDevice{"d1", long_name}, "A name is 1 to 64 characters.",
       false, 0},
      {"one lockout", {200, R"({"cleared":1})"}, action::ClearLockouts{}, "Lockout cleared", true, 1},
      {"three lockouts", {200, R"({"cleared":3})"}, action::ClearLockouts{}, "3 lockouts cleared",
       true, 1},
      {"folder refused", {400, R"({"error":"bad"})"},
       action::SetPermissions{"d1", {"allowedRoots", std::vector<std::string>{"rel"}}},
       "That wasn't accepted — check the folder is a full path, or the agent's name.", false, 1},
      {"session name refused", {400, R"({"error":"bad"})"}, action::RenameSession{"s1", "x"},
       "That name was not accepted — try a shorter one.", false, 1},
      {"session gone", {404, R"({"error":"no"})"}, action::RenameSession{"s1", "x"},
       admin_failure_text(AdminError::kNotFound), false, 1},
      {"session renamed", {}, action::RenameSession{"s1", " spaced "}, "Renamed to “ spaced ”.", true,
       1},
  };
  for (const auto& c : cases) {
    StandIn stand_in(c.answer);
    App app = running_app();
    const Outcome o = run(app, stand_in.client, c.action);
    EXPECT_EQ(o.text, c.text) << c.name;
    EXPECT_EQ(o.ok, c.ok) << c.name;
    EXPECT_EQ(stand_in.server.requests().size(), c.requests) << c.name;
    EXPECT_FALSE(app.overlay) << c.name;
  }
}

TEST(ActionStatus, AStoppedDaemonSaysSoForEveryAdminAction) {
  test::TempHome home;
  CliAdminClient client(test::free_loopback_port(), "tok-1");
  for (const ManagerAction& a :
       std::vector<ManagerAction>{action::Pair{}, action::SetBlocked{"d1", true},
                                  action::ClearLockouts{}, action::EndSession{"s1"},
                                  action::LoadAgents{"d1"}}) {
    App app = running_app({test::manager_device("d1", "Kitchen")});
    const Outcome o = run(app, client, a);
    EXPECT_EQ(o.text, "not running on this computer. Open the quarlo app.") << test::action_text(a);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(app.overlay);
  }
}

TEST(ActionStatus, OpenSessionHandsOverAndKeepsTheLog) {
  StandIn stand_in(CannedAnswer{});
  App app = running_app();
  app.overlay = new_output_log("Check this computer", test::key_time());
  std::vector<std::string> attached;
  ActionWorld world = no_wsl();
  world.attach = [&](const std::string& id) { attached.push_back(id); };
  // The attach lasts: the status counts from its end.
  const MonoTime back = test::key_time() + std::chrono::minutes(3);
  world.clock = [&] { return back; };
  const Outcome o = run(app, stand_in.client, action::OpenSession{"s-1"}, world);
  EXPECT_EQ(attached, std::vector<std::string>{"s-1"});
  EXPECT_EQ(o.text, "Left the session — it is still running.");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(app.status->shown_at, back);
  ASSERT_TRUE(app.overlay && std::holds_alternative<OutputLog>(*app.overlay));
  EXPECT_TRUE(stand_in.server.requests().empty());
}

// ---- folders -----------------------------------------------------------------------

TEST(AddFolder, ChecksTheFolderThenSendsTheWholeNewList) {
  test::TempHome home;
  ASSERT_TRUE(make_dirs(home.path() + "/p", 0700));
  ASSERT_TRUE(make_dirs(home.path() + "/q", 0700));
  DeviceView limited = test::manager_device("d1", "Kitchen");
  limited.allowedRoots = std::vector<std::string>{home.path() + "/p"};
  const DeviceView unlimited = test::manager_device("d2", "Hall");

  struct Case {
    std::string name;
    DeviceView device;
    std::string typed;
    std::string text;
    bool ok;
    std::optional<Json> sent;
  };
  const std::vector<Case> cases = {
      {"same folder by tilde", limited, "~/p/", "It can already open that folder.", true, std::nullopt},
      {"no such folder", limited, "/nope", "There is no such folder on this computer.", false,
       std::nullopt},
      {"a comma", limited, "a,b", "A folder name can't contain a comma or a line break.", false,
       std::nullopt},
      {"empty", limited, "  ", "Type a folder.", false, std::nullopt},
      {"to a limit", limited, home.path() + "/q", "Folder added.", true,
       Json{{"allowedRoots", {home.path() + "/p", home.path() + "/q"}}}},
      {"no limit before", unlimited, home.path() + "/q/", "Folder added.", true,
       Json{{"allowedRoots", {home.path() + "/q"}}}},
  };
  for (const auto& c : cases) {
    StandIn stand_in(CannedAnswer{});
    App app = running_app({c.device});
    const Outcome o = run(app, stand_in.client, action::AddFolder{c.device.id, c.typed});
    EXPECT_EQ(o.text, c.text) << c.name;
    EXPECT_EQ(o.ok, c.ok) << c.name;
    const auto requests = stand_in.server.requests();
    if (!c.sent) {
      EXPECT_TRUE(requests.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/admin/devices/" + c.device.id + "/permissions");
    EXPECT_EQ(Json::parse(requests[0].body), *c.sent) << c.name;
  }
}

TEST(AddFolder, ARefusalPointsAtFullPaths) {
  test::TempHome home;
  StandIn stand_in(CannedAnswer{400, R"({"error":"bad"})"});
  App app = running_app({test::manager_device("d1", "Kitchen")});
  const Outcome o = run(app, stand_in.client, action::AddFolder{"d1", home.path()});
  EXPECT_EQ(o.text, "That wasn't accepted — check the folder is a full path, or the agent's name.");
  EXPECT_FALSE(o.ok);
}

// ---- agents ------------------------------------------------------------------------

TEST(LoadAgents, ListsTheKnownAgentsThenTheDevicesOwn) {
  StandIn stand_in(CannedAnswer{200, R"({"agents":[{"id":"alpha","label":"Alpha","installed":true},
                                                    {"id":"beta","label":"Beta","installed":false}]})"});
  DeviceView limited = test::manager_device("d1", "Kitchen");
  limited.allowedAgents = std::vector<std::string>{"old", "alpha"};
  const std::vector<ListOption> options = {
      {"alpha", "Alpha"}, {"beta", "Beta (not installed)"}, {"old", "old"}};

  App app = running_app({limited, test::manager_device("d2", "Hall")});
  run(app, stand_in.client, action::LoadAgents{"d1"});
  ASSERT_TRUE(app.overlay && std::holds_alternative<overlay::AllowList>(*app.overlay));
  const auto& list = std::get<overlay::AllowList>(*app.overlay);
  EXPECT_EQ(list, (overlay::AllowList{"d1", options, {true, false, true}, 0, true, false}));

  run(app, stand_in.client, action::LoadAgents{"d2"});
  ASSERT_TRUE(app.overlay && std::holds_alternative<overlay::AllowList>(*app.overlay));
  EXPECT_EQ(std::get<overlay::AllowList>(*app.overlay),
            (overlay::AllowList{"d2", {options[0], options[1]}, {true, true}, 0, true, true}));

  app.overlay.reset();
  const std::size_t asked = stand_in.server.requests().size();
  const Outcome o = run(app, stand_in.client, action::LoadAgents{"gone"});
  EXPECT_FALSE(app.overlay);
  EXPECT_EQ(o.text, "(no status)");
  EXPECT_EQ(stand_in.server.requests().size(), asked);
}

// ---- filter choices ----------------------------------------------------------------

App with_viewer(ViewerSpec shown) {
  OutputLog log = new_output_log("viewer", test::key_time());
  log.viewer = std::move(shown);
  App app = running_app();
  app.overlay = std::move(log);
  return app;
}

TEST(LoadFilterChoices, AuditKindsAndSessionsCountedOverTheDay) {
  // "auth-fail" sorts before "session-end".
  StandIn stand_in(CannedAnswer{200, R"({"entries":[
      {"kind":"session-end","session":"s2"},{"kind":"auth-fail","session":""},
      {"kind":"session-end","session":"s1"}]})"});
  const std::string day = "2026-12-01";
  const auto label = [](std::string_view kind) { return std::string(audit_kind_label(kind)); };

  App app = with_viewer(viewer::Audit{day, "", "session-end", std::nullopt});
  run(app, stand_in.client, action::LoadFilterChoices{ViewerFilter::kAction});
  ASSERT_TRUE(app.overlay && std::holds_alternative<overlay::Chooser>(*app.overlay))
      << test::overlay_text(app.overlay);
  auto chooser = std::get<overlay::Chooser>(*app.overlay);
  EXPECT_EQ(chooser.options, (std::vector<ChooserOption>{{"All actions (3)", std::nullopt},
                                                         {label("auth-fail") + " (1)", "auth-fail"},
                                                         {label("session-end") + " (2)", "session-end"}}));
  EXPECT_EQ(chooser.index, 2u);
  EXPECT_EQ(chooser.which, ViewerFilter::kAction);
  ASSERT_TRUE(chooser.log.viewer);
  EXPECT_EQ(std::get<viewer::Audit>(*chooser.log.viewer).action, "session-end");
  const auto requests = stand_in.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().target.find(day), std::string::npos);
  EXPECT_EQ(requests.back().target.find("session="), std::string::npos);

  app = with_viewer(viewer::Audit{day, "", "agent-start", std::nullopt});
  run(app, stand_in.client, action::LoadFilterChoices{ViewerFilter::kAction});
  ASSERT_TRUE(app.overlay && std::holds_alternative<overlay::Chooser>(*app.overlay));
  EXPECT_EQ(std::get<overlay::Chooser>(*app.overlay).index, 0u);

  app = with_viewer(viewer::Audit{day, "", std::nullopt, "s2"});
  run(app, stand_in.client, action::LoadFilterChoices{ViewerFilter::kSession});
  ASSERT_TRUE(app.overlay && std::holds_alternative<overlay::Chooser>(*app.overlay));
  chooser = std::get<overlay::Chooser>(*app.overlay);
  EXPECT_EQ(chooser.options, (std::vector<ChooserOption>{{"All sessions (3)", std::nullopt},
                                                         {"s1 (1)", "s1"},
                                                         {"s2 (1)", "s2"}}));
  EXPECT_EQ(chooser.index, 2u);
}

TEST(LoadFilterChoices, AnUnreadableDayIsAFailureAndTheLogStays) {
  StandIn stand_in(CannedAnswer{400, R"({"error":"bad day"})"});
  App app = with_viewer(viewer::Audit{"2026-12-01", "", std::nullopt, std::nullopt});
  const Outcome o = run(app, stand_in.client, action::LoadFilterChoices{ViewerFilter::kAction});
  EXPECT_EQ(o.text, "That date could not be read — use YYYY-MM-DD.");
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(app.overlay && std::holds_alternative<OutputLog>(*app.overlay));
}

TEST(LoadFilterChoices, LevelsCountedOverBothLogFiles) {
  test::TempHome home;
  const std::string logs = home.data_dir() + "/logs";
  ASSERT_TRUE(make_dirs(logs, 0700));
  ASSERT_TRUE(write_file_atomic(logs + "/server.log",
                                "listening on 38787\nsession started\n\nan error: disk full\nphone paired\n",
                                0600));
  ASSERT_TRUE(write_file_atomic(logs + "/server.err.log", "ERROR: boom\nslow reply\n", 0600));
  StandIn stand_in(CannedAnswer{});

  App app = with_viewer(viewer::Logs{"", "warn"});
  run(app, stand_in.client, action::LoadFilterChoices{ViewerFilter::kLevel});
  ASSERT_TRUE(app.overlay && std::holds_alternative<overlay::Chooser>(*app.overlay))
      << test::overlay_text(app.overlay);
  const auto& chooser = std::get<overlay::Chooser>(*app.overlay);
  EXPECT_EQ(chooser.options, (std::vector<ChooserOption>{{"All levels (6)", std::nullopt},
                                                         {"Errors (2)", "error"},
                                                         {"Warnings (1)", "warn"},
                                                         {"Info (3)", "info"}}));
  EXPECT_EQ(chooser.index, 2u);
  EXPECT_EQ(chooser.which, ViewerFilter::kLevel);
  EXPECT_TRUE(stand_in.server.requests().empty());

  // Both files gone: zero counts, no failure.
  ASSERT_EQ(::unlink((logs + "/server.log").c_str()), 0);
  ASSERT_EQ(::unlink((logs + "/server.err.log").c_str()), 0);
  app = with_viewer(viewer::Logs{});
  const Outcome o = run(app, stand_in.client, action::LoadFilterChoices{ViewerFilter::kLevel});
  EXPECT_EQ(o.text, "(no status)");
  ASSERT_TRUE(app.overlay && std::holds_alternative<overlay::Chooser>(*app.overlay));
  EXPECT_EQ(std::get<overlay::Chooser>(*app.overlay).options.front().label, "All levels (0)");
}

TEST(LoadFilterChoices, AFilterTheViewerDoesNotHaveDoesNothing) {
  StandIn stand_in(CannedAnswer{200, R"({"entries":[]})"});
  struct Case {
    std::string name;
    std::optional<Overlay> overlay;
    ViewerFilter which;
  };
  const std::vector<Case> cases = {
      {"level on audit", with_viewer(viewer::Audit{"2026-12-01"}).overlay, ViewerFilter::kLevel},
      {"action on logs", with_viewer(viewer::Logs{}).overlay, ViewerFilter::kAction},
      {"session on logs", with_viewer(viewer::Logs{}).overlay, ViewerFilter::kSession},
      {"a plain run", Overlay(new_output_log("Check this computer", test::key_time())),
       ViewerFilter::kLevel},
      {"no overlay", std::nullopt, ViewerFilter::kLevel},
  };
  for (const auto& c : cases) {
    App app = running_app();
    app.overlay = c.overlay;
    const Outcome o = run(app, stand_in.client, action::LoadFilterChoices{c.which});
    EXPECT_EQ(app.overlay, c.overlay) << c.name;
    EXPECT_EQ(o.text, "(no status)") << c.name;
  }
  EXPECT_TRUE(stand_in.server.requests().empty());
}

// ---- menu entries ------------------------------------------------------------------

TEST(ActivateItem, ViewerThenPromptThenConfirmThenRun) {
  MenuItem viewer_entry = menu_item("View logs", "", {"logs"});
  viewer_entry.viewer = viewer::Logs{};
  viewer_entry.prompt = "never asked";
  viewer_entry.confirm = "never asked";
  MenuItem prompt_entry = menu_item_with_prompt("Report a problem", "", {"support", "send"}, "What happened?");
  prompt_entry.confirm = "never asked";
  const MenuItem confirm_entry = menu_item("Turn off remote access", "", {"remote", "off"}, "Sure?");
  const MenuItem plain = menu_item("Check this computer", "", {"doctor"});

  App app = running_app();
  EXPECT_EQ(activate_item(app, viewer_entry), ManagerAction(action::OpenViewer{viewer::Logs{}}));
  EXPECT_FALSE(app.overlay);

  EXPECT_EQ(activate_item(app, prompt_entry), std::nullopt);
  EXPECT_EQ(app.overlay,
            Overlay(overlay::TextInput{purpose::ItemArgument{prompt_entry}, "What happened?", ""}));
  // An empty text keeps the dialog waiting; a text runs with it last.
  EXPECT_EQ(test::press_all(app, {test::key(Key::kEnter)}), std::nullopt);
  EXPECT_TRUE(app.overlay);
  EXPECT_EQ(test::press_all(app, test::keys_of({test::typed("it froze"), {test::key(Key::kEnter)}})),
            ManagerAction(action::RunChild{"Report a problem", {"support", "send", "it froze"}}));

  app.overlay.reset();
  EXPECT_EQ(activate_item(app, confirm_entry), std::nullopt);
  EXPECT_EQ(app.overlay,
            Overlay(overlay::Confirm{"Sure?", action::RunChild{"Turn off remote access", {"remote", "off"}}}));
  EXPECT_EQ(test::press_all(app, {test::chr(U'y')}),
            ManagerAction(action::RunChild{"Turn off remote access", {"remote", "off"}}));

  app.overlay.reset();
  EXPECT_EQ(activate_item(app, plain), ManagerAction(action::RunChild{"Check this computer", {"doctor"}}));
  EXPECT_FALSE(app.overlay);
}

TEST(ActivateItem, DOnAnAuditDayAsksThenDeletesIt) {
  App app = running_app();
  app.snapshot.audit_days = std::vector<std::string>{"2026-12-02", "2026-12-01"};
  app.focus = test::focus_of(GroupKind::kLogs);
  app.selection = 2;  // "View logs", then the days
  EXPECT_EQ(test::press_all(app, {test::chr(U'd')}), std::nullopt);
  ASSERT_TRUE(app.overlay && std::holds_alternative<overlay::Confirm>(*app.overlay))
      << test::overlay_text(app.overlay);
  EXPECT_EQ(std::get<overlay::Confirm>(*app.overlay).question,
            "Delete audit log for 2026-12-01? This cannot be undone.");
  EXPECT_EQ(test::press_all(app, {test::chr(U'y')}),
            ManagerAction(action::RunChild{"Delete 2026-12-01", {"audit", "delete", "2026-12-01", "--yes"}}));
}

}  // namespace
}  // namespace quarlo::cli::tui
