// The keys of the manager's dialogs and panels: one table per overlay
// (questions, access level, permissions, folders, allow-lists, the pairing
// panel, the output log and the filter chooser), each case pressing keys on
// a fixture App and comparing the action, the overlay and the status line
// that result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/manager_frames.h"
#include "support/manager_keys.h"
#include "tui/keys.h"

namespace quarlo::cli::tui {
namespace {

using test::chr;
using test::kitchen;
using test::key;
using test::typed;
using test::with_overlay;
using List = PermissionChanges::List;

const std::string& kId = test::kKitchenId;
const std::string kNeedsFull = "Only full access can do this — change the access level first.";

DeviceView with_flag(DeviceView d, std::string_view key, bool on) {
  for (auto& [k, v] : d.permissions)
    if (k == key) v = on;
  return d;
}

// The Access group of a running daemon, with its devices and sessions.
App app_with(std::vector<DeviceView> devices, std::vector<NativeSession> sessions = {}) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.devices = std::move(devices);
  s.sessions = std::move(sessions);
  App app = new_app(std::move(s));
  app.focus = test::focus_of(GroupKind::kAccess);
  return app;
}

List ids(std::vector<std::string> list) { return list; }

action::SetPermissions set(std::string key, std::variant<bool, List> value) {
  return action::SetPermissions{kId, PermissionChanges{std::move(key), std::move(value)}};
}

TEST(DialogKeys, Confirm) {
  const overlay::Confirm remove{"Remove Kitchen?", action::RemoveDevice{kId}};
  const overlay::Confirm folder{"Remove /srv/a?", set("allowedRoots", ids({"/srv/b"}))};
  const App base = app_with({kitchen()});
  test::expect_key_cases({
      {"y", with_overlay(base, remove), {chr(U'y')}, action::RemoveDevice{kId}, std::nullopt},
      {"Enter", with_overlay(base, remove), {key(Key::kEnter)}, action::RemoveDevice{kId},
       std::nullopt},
      {"n", with_overlay(base, remove), {chr(U'n')}, std::nullopt, std::nullopt},
      {"Esc", with_overlay(base, remove), {key(Key::kEsc)}, std::nullopt, std::nullopt},
      {"other keys keep", with_overlay(base, remove), {chr(U'q'), chr(U'Y'), key(Key::kDown)},
       std::nullopt, remove},
      {"a folder change reopens the folders", with_overlay(base, folder), {chr(U'y')},
       set("allowedRoots", ids({"/srv/b"})), overlay::Folders{kId, 0}},
  });
}

TEST(DialogKeys, AccessLevel) {
  const App base = app_with({kitchen()});
  const auto level = [&](std::uint8_t choice, bool back) {
    return with_overlay(base, overlay::AccessLevel{kId, choice, back});
  };
  test::expect_key_cases({
      {"Up stops at full", level(1, false), {key(Key::kUp), chr(U'k')}, std::nullopt,
       overlay::AccessLevel{kId, 0, false}},
      {"Down stops at view", level(1, false), {key(Key::kDown), chr(U'j'), chr(U'j')},
       std::nullopt, overlay::AccessLevel{kId, 2, false}},
      {"q keeps", level(1, false), {chr(U'q')}, std::nullopt, overlay::AccessLevel{kId, 1, false}},
      {"Enter", level(1, false), {key(Key::kEnter)}, action::SetAccessLevel{kId, "operate"},
       std::nullopt},
      {"Enter on full", level(0, false), {key(Key::kEnter)}, action::SetAccessLevel{kId, "full"},
       std::nullopt},
      {"Enter from the permissions", level(2, true), {key(Key::kEnter)},
       action::SetAccessLevel{kId, "view"}, overlay::Permissions{kId, 0}},
      {"Esc back to the permissions", level(2, true), {key(Key::kEsc)}, std::nullopt,
       overlay::Permissions{kId, 0}},
      {"Esc closes", level(2, false), {key(Key::kEsc)}, std::nullopt, std::nullopt},
  });
}

TEST(DialogKeys, Permissions) {
  DeviceView limited = kitchen();
  limited.allowedSessions = std::vector<std::string>{"s-two", "s-gone", "s-gone"};
  const std::vector<NativeSession> live = {test::manager_session("s-build", "build"),
                                           test::manager_session("s-two")};
  const DeviceView pixel = test::manager_device("e2b7-pixel", "Pixel");
  const auto at = [](App app, std::size_t row) {
    return with_overlay(std::move(app), overlay::Permissions{kId, row});
  };
  const App full = app_with({kitchen()});
  const App full_edit = app_with({with_flag(kitchen(), "canWriteFiles", true)});
  const App view = app_with({kitchen("view")});
  const App view_create = app_with({with_flag(kitchen("view"), "canCreate", true)});

  overlay::AllowList listed{kId, {{"s-build", "build"}, {"s-two", "s-two"}, {"s-gone", "s-gone (not running)"}},
                            {false, true, true}, 0, false, false};
  overlay::AllowList unlimited{kId, {{"s-build", "build"}, {"s-two", "s-two"}}, {false, false}, 0,
                               false, true};

  // The block and remove rows act on the device's own row: the selection
  // moves to it, and stays where the filter hides it.
  App second = app_with({pixel, kitchen()}, live);
  App filtered = app_with({pixel, kitchen("full", true)});
  filtered.filter = "pixel";

  test::expect_key_cases({
      {"Up stops at 0", at(full, 1), {key(Key::kUp), chr(U'k')}, std::nullopt,
       overlay::Permissions{kId, 0}},
      {"Down stops at 13", at(full, 12), {key(Key::kDown), chr(U'j'), chr(U'j')}, std::nullopt,
       overlay::Permissions{kId, 13}},
      {"row 0 opens the access level", at(app_with({kitchen("view")}), 0), {key(Key::kEnter)},
       std::nullopt, overlay::AccessLevel{kId, 2, true}},
      {"Space turns a granted permission off", at(full_edit, 2), {chr(U' ')},
       set("canWriteFiles", false), overlay::Permissions{kId, 2}},
      {"Enter turns one on within the level", at(full, 1), {key(Key::kEnter)},
       set("canCreate", true), overlay::Permissions{kId, 1}},
      {"x turns one on within the level", at(full, 7), {chr(U'x')}, set("canPush", true),
       overlay::Permissions{kId, 7}},
      {"on beyond the level is refused", at(view, 1), {chr(U' ')}, std::nullopt,
       overlay::Permissions{kId, 1}, kNeedsFull},
      {"off works at view", at(view_create, 1), {chr(U'x')}, set("canCreate", false),
       overlay::Permissions{kId, 1}},
      {"row 8 loads the agents and stays", at(full, 8), {key(Key::kEnter)},
       action::LoadAgents{kId}, overlay::Permissions{kId, 8}},
      {"row 9: sessions live, then listed", at(app_with({limited}, live), 9), {chr(U' ')},
       std::nullopt, listed},
      {"row 9 without a list: all", at(app_with({kitchen()}, live), 9), {key(Key::kEnter)},
       std::nullopt, unlimited},
      {"row 10 opens the folders", at(full, 10), {key(Key::kEnter)}, std::nullopt,
       overlay::Folders{kId, 0}},
      {"row 11 reconnects and closes", at(full, 11), {key(Key::kEnter)}, action::Reconnect{kId},
       std::nullopt},
      {"row 12 asks to block", at(second, 12), {key(Key::kEnter)}, std::nullopt,
       overlay::Confirm{"Block Kitchen? It is disconnected until you unblock it.",
                        action::SetBlocked{kId, true}},
       std::nullopt, 1},
      {"row 12 unblocks at once", at(app_with({pixel, kitchen("full", true)}), 12), {chr(U' ')},
       action::SetBlocked{kId, false}, std::nullopt, std::nullopt, 1},
      {"row 12 on a row the filter hides", at(filtered, 12), {chr(U'x')},
       action::SetBlocked{kId, false}, std::nullopt, std::nullopt, 0},
      {"row 13 asks to remove", at(second, 13), {key(Key::kEnter)}, std::nullopt,
       overlay::Confirm{"Remove Kitchen? It is disconnected and needs a new pairing to come back.",
                        action::RemoveDevice{kId}},
       std::nullopt, 1},
      {"Esc", at(full, 4), {key(Key::kEsc)}, std::nullopt, std::nullopt},
      {"q", at(full, 4), {chr(U'q')}, std::nullopt, std::nullopt},
      {"other keys keep", at(full, 4), {chr(U'b'), chr(U'd'), key(Key::kTab)}, std::nullopt,
       overlay::Permissions{kId, 4}},
  });

  // A device that left the snapshot closes its dialogs, whatever the key.
  for (const auto& k : {key(Key::kDown), key(Key::kEnter), chr(U' '), chr(U'z'), key(Key::kEsc)}) {
    test::expect_key_cases({
        {"permissions of a gone device", at(app_with({pixel}), 1), {k}, std::nullopt, std::nullopt},
        {"folders of a gone device", with_overlay(app_with({pixel}), overlay::Folders{kId, 0}), {k},
         std::nullopt, std::nullopt},
    });
  }
}

TEST(DialogKeys, PermissionChangesAsSent) {
  EXPECT_EQ(permission_changes_json(set("canWriteFiles", false).changes).dump(),
            R"({"canWriteFiles":false})");
  EXPECT_EQ(permission_changes_json(set("allowedRoots", ids({})).changes)
                .dump(),
            R"({"allowedRoots":[]})");
  EXPECT_EQ(permission_changes_json(set("allowedRoots", List()).changes).dump(),
            R"({"allowedRoots":null})");
}

TEST(DialogKeys, Folders) {
  DeviceView one = kitchen();
  one.allowedRoots = std::vector<std::string>{"/srv/a"};
  DeviceView two = kitchen();
  two.allowedRoots = std::vector<std::string>{"/srv/a", "/srv/b"};
  DeviceView empty_list = kitchen();
  empty_list.allowedRoots = std::vector<std::string>{};
  const auto at = [](DeviceView d, std::size_t row) {
    return with_overlay(app_with({std::move(d)}), overlay::Folders{kId, row});
  };
  const std::string last_one =
      "Remove /srv/a? It was the last one, so this device may then browse files in any folder "
      "this computer allows.";
  const std::string no_limit =
      "Remove this device's folder limit? It may then browse files in any folder this computer "
      "allows.";
  const overlay::TextInput add{purpose::AddFolder{kId}, "Add a folder (full path, or ~/…)", ""};

  test::expect_key_cases({
      {"d on the only folder", at(one, 0), {chr(U'd')}, std::nullopt,
       overlay::Confirm{last_one, set("allowedRoots", ids({}))}},
      {"yes sends an empty list", at(one, 0), {chr(U'd'), chr(U'y')},
       set("allowedRoots", ids({})), overlay::Folders{kId, 0}},
      {"Delete of one of two", at(two, 0), {key(Key::kDelete)}, std::nullopt,
       overlay::Confirm{"Remove /srv/a from this device's folders?",
                        set("allowedRoots", ids({"/srv/b"}))}},
      {"a row past the end is the last", at(two, 7), {chr(U'd')}, std::nullopt,
       overlay::Confirm{"Remove /srv/b from this device's folders?",
                        set("allowedRoots", ids({"/srv/a"}))}},
      {"no on the question", at(two, 0), {chr(U'd'), chr(U'n')}, std::nullopt, std::nullopt},
      {"d without folders keeps", at(kitchen(), 0), {chr(U'd')}, std::nullopt,
       overlay::Folders{kId, 0}},
      {"x asks to drop the limit", at(two, 1), {chr(U'x')}, std::nullopt,
       overlay::Confirm{no_limit, set("allowedRoots", List())}},
      {"yes sends null", at(two, 1), {chr(U'x'), key(Key::kEnter)}, set("allowedRoots", List()),
       overlay::Folders{kId, 0}},
      {"x without folders keeps", at(kitchen(), 0), {chr(U'x')}, std::nullopt,
       overlay::Folders{kId, 0}},
      {"x with an empty list keeps", at(empty_list, 0), {chr(U'x')}, std::nullopt,
       overlay::Folders{kId, 0}},
      {"a", at(two, 1), {chr(U'a')}, std::nullopt, add},
      {"n", at(kitchen(), 0), {chr(U'n')}, std::nullopt, add},
      {"~/p added, then the folders", at(two, 1),
       test::keys_of({{chr(U'a')}, typed("~/p"), {key(Key::kEnter)}}),
       action::AddFolder{kId, "~/p"}, overlay::Folders{kId, 0}},
      {"Down stops at the last folder", at(two, 0), {key(Key::kDown), chr(U'j'), chr(U'j')},
       std::nullopt, overlay::Folders{kId, 1}},
      {"Down without folders", at(kitchen(), 0), {chr(U'j')}, std::nullopt,
       overlay::Folders{kId, 0}},
      {"Up stops at 0", at(two, 1), {chr(U'k'), key(Key::kUp)}, std::nullopt,
       overlay::Folders{kId, 0}},
      {"Esc back to the permissions", at(two, 1), {key(Key::kEsc)}, std::nullopt,
       overlay::Permissions{kId, 10}},
      {"q back to the permissions", at(two, 1), {chr(U'q')}, std::nullopt,
       overlay::Permissions{kId, 10}},
      {"other keys keep", at(two, 1), {chr(U'z'), key(Key::kEnter)}, std::nullopt,
       overlay::Folders{kId, 1}},
  });
}

TEST(DialogKeys, AllowList) {
  const App base = app_with({kitchen()});
  const auto list = [](bool agents, std::vector<bool> checked, bool all, std::size_t row = 0) {
    std::vector<ListOption> options = agents ? std::vector<ListOption>{{"claude", "Claude"},
                                                                       {"codex", "Codex"},
                                                                       {"aider", "Aider (not installed)"}}
                                             : std::vector<ListOption>{{"s-build", "build"},
                                                                       {"s-two", "s-two"},
                                                                       {"s-old", "s-old (not running)"}};
    return overlay::AllowList{kId, std::move(options), std::move(checked), row, agents, all};
  };
  const auto open = [&](overlay::AllowList a) { return with_overlay(base, std::move(a)); };
  const overlay::Permissions sessions_row{kId, 9};
  const overlay::Permissions agents_row{kId, 8};
  const auto some = list(true, {true, false, true}, false);

  test::expect_key_cases({
      {"sessions: all is null", open(list(false, {true, false, false}, true)), {key(Key::kEnter)},
       set("allowedSessions", List()), sessions_row},
      {"sessions: none ticked is empty", open(list(false, {false, false, false}, false)),
       {key(Key::kEnter)}, set("allowedSessions", ids({})), sessions_row},
      {"sessions: the ticked ids", open(list(false, {false, true, true}, false)),
       {key(Key::kEnter)}, set("allowedSessions", ids({"s-two", "s-old"})), sessions_row},
      {"sessions: every one ticked is still a list", open(list(false, {true, true, true}, false)),
       {key(Key::kEnter)}, set("allowedSessions", ids({"s-build", "s-two", "s-old"})),
       sessions_row},
      {"agents: all is null", open(list(true, {false, false, false}, true)), {key(Key::kEnter)},
       set("allowedAgents", List()), agents_row},
      {"agents: every one ticked is null", open(list(true, {true, true, true}, false)),
       {key(Key::kEnter)}, set("allowedAgents", List()), agents_row},
      {"agents: some", open(some), {key(Key::kEnter)}, set("allowedAgents", ids({"claude", "aider"})),
       agents_row},
      {"agents: none is refused", open(list(true, {false, false, false}, false)),
       {key(Key::kEnter)}, std::nullopt, list(true, {false, false, false}, false),
       "Choose at least one agent, or all of them."},
      {"ticking an option clears all", open(list(false, {false, false, false}, true, 2)),
       {chr(U' ')}, std::nullopt, list(false, {false, true, false}, false, 2)},
      {"x ticks too", open(list(true, {true, true, true}, false, 1)), {chr(U'x')}, std::nullopt,
       list(true, {false, true, true}, false, 1)},
      {"row 0 flips all", open(list(false, {true, false, false}, false)), {chr(U' ')},
       std::nullopt, list(false, {true, false, false}, true)},
      {"row 0 twice", open(list(false, {true, false, false}, false)), {chr(U' '), chr(U'x')},
       std::nullopt, list(false, {true, false, false}, false)},
      {"Down stops at the option count", open(list(false, {}, true)),
       {key(Key::kDown), chr(U'j'), chr(U'j'), chr(U'j'), chr(U'j')}, std::nullopt,
       list(false, {false, false, false}, true, 3)},
      {"Up stops at 0", open(list(false, {false, false, false}, true, 1)),
       {chr(U'k'), key(Key::kUp)}, std::nullopt, list(false, {false, false, false}, true, 0)},
      {"Esc to the sessions row", open(list(false, {false, false, false}, false)),
       {key(Key::kEsc)}, std::nullopt, sessions_row},
      {"Esc to the agents row", open(some), {key(Key::kEsc)}, std::nullopt, agents_row},
      {"q keeps", open(some), {chr(U'q')}, std::nullopt, some},
  });
}

TEST(DialogKeys, PairPanel) {
  const App base = app_with({kitchen()});
  PairPanel pair;
  pair.code = "123456";
  PairPanel again = pair;
  again.reconnect_id = kId;
  test::expect_key_cases({
      {"p asks for a new code", with_overlay(base, pair), {chr(U'p')}, action::Pair{},
       std::nullopt},
      {"p reconnects again", with_overlay(base, again), {chr(U'p')}, action::Reconnect{kId},
       std::nullopt},
      {"Enter", with_overlay(base, pair), {key(Key::kEnter)}, std::nullopt, std::nullopt},
      {"Esc", with_overlay(base, pair), {key(Key::kEsc)}, std::nullopt, std::nullopt},
      {"q", with_overlay(base, pair), {chr(U'q')}, std::nullopt, std::nullopt},
      {"other keys keep", with_overlay(base, pair), {chr(U'P'), key(Key::kDown)}, std::nullopt,
       pair},
  });
}

OutputLog log_of(std::size_t lines, std::optional<ViewerSpec> viewer = std::nullopt,
                 bool running = false, std::size_t back = 0) {
  OutputLog log = new_output_log("a run", test::key_time());
  for (std::size_t i = 0; i < lines; ++i) output_log_push(log, "line " + std::to_string(i) + "\n");
  log.viewer = std::move(viewer);
  log.running = running;
  if (!running) log.exit_ok = true;
  log.scroll_back = back;
  return log;
}

TEST(DialogKeys, OutputLog) {
  const App base = app_with({});
  const auto open = [&](OutputLog log) { return with_overlay(base, std::move(log)); };
  const auto scrolled = [](OutputLog log, std::size_t back) {
    log.scroll_back = back;
    return log;
  };
  const OutputLog plain = log_of(30);
  const OutputLog running = log_of(3, std::nullopt, true);
  OutputLog stopping = running;
  stopping.stopping = true;
  const OutputLog logs = log_of(3, viewer::Logs{"old", "error"});
  const OutputLog plain_logs = log_of(3, viewer::Logs{});
  viewer::Audit day;
  day.day = "2026-12-17";
  viewer::Audit searched = day;
  searched.search = "rm";
  searched.session = "s-1";
  const OutputLog audit = log_of(3, day);
  const OutputLog audit_searched = log_of(3, searched);

  test::expect_key_cases({
      {"Up back 1", open(plain), {key(Key::kUp)}, std::nullopt, scrolled(plain, 1)},
      {"k back 1", open(plain), {chr(U'k'), chr(U'k')}, std::nullopt, scrolled(plain, 2)},
      {"Down forward 1", open(scrolled(plain, 5)), {key(Key::kDown)}, std::nullopt,
       scrolled(plain, 4)},
      {"j not past the end", open(plain), {chr(U'j')}, std::nullopt, plain},
      {"PageUp back 10", open(plain), {key(Key::kPageUp)}, std::nullopt, scrolled(plain, 10)},
      {"PageUp not past the top", open(scrolled(plain, 25)), {key(Key::kPageUp)}, std::nullopt,
       scrolled(plain, 30)},
      {"PageDown forward 10", open(scrolled(plain, 25)), {key(Key::kPageDown)}, std::nullopt,
       scrolled(plain, 15)},
      {"PageDown not past the end", open(scrolled(plain, 5)), {key(Key::kPageDown)}, std::nullopt,
       plain},
      {"Home to the top", open(plain), {key(Key::kHome)}, std::nullopt, scrolled(plain, 30)},
      {"g to the top", open(plain), {chr(U'g')}, std::nullopt, scrolled(plain, 30)},
      {"Up at the top", open(scrolled(plain, 30)), {chr(U'k')}, std::nullopt, scrolled(plain, 30)},
      {"End to the end", open(scrolled(plain, 12)), {key(Key::kEnd)}, std::nullopt, plain},
      {"G to the end", open(scrolled(plain, 12)), {chr(U'G')}, std::nullopt, plain},
      {"Esc stops a run once", open(running), {key(Key::kEsc)}, action::StopChild{}, stopping},
      {"then nothing while stopping", open(running), {key(Key::kEsc), key(Key::kEsc)},
       std::nullopt, stopping},
      {"q stops a run", open(running), {chr(U'q')}, action::StopChild{}, stopping},
      {"q while stopping", open(stopping), {chr(U'q')}, std::nullopt, stopping},
      {"Esc after the run closes", open(plain), {key(Key::kEsc)}, std::nullopt, std::nullopt},
      {"q after the run closes", open(plain), {chr(U'q')}, std::nullopt, std::nullopt},
      {"Enter closes", open(plain), {key(Key::kEnter)}, std::nullopt, std::nullopt},
      {"/ opens the search with its text", open(logs), {chr(U'/')}, std::nullopt,
       overlay::TextInput{purpose::ViewerSearch{logs}, "Search (empty = no search)", "old"}},
      {"/ on an audit viewer", open(audit_searched), {chr(U'/')}, std::nullopt,
       overlay::TextInput{purpose::ViewerSearch{audit_searched}, "Search (empty = no search)",
                          "rm"}},
      {"err searched", open(logs),
       test::keys_of({{chr(U'/'), key(Key::kBackspace), key(Key::kBackspace),
                       key(Key::kBackspace)},
                      typed("err"), {key(Key::kEnter)}}),
       action::OpenViewer{viewer::Logs{"err", "error"}}, std::nullopt},
      {"/ without a viewer keeps", open(plain), {chr(U'/')}, std::nullopt, plain},
      {"x clears the filters", open(logs), {chr(U'x')}, action::OpenViewer{viewer::Logs{}}, logs},
      {"x keeps the audit day", open(audit_searched), {chr(U'x')}, action::OpenViewer{day},
       audit_searched},
      {"x on a plain viewer keeps", open(plain_logs), {chr(U'x')}, std::nullopt, plain_logs},
      {"x without a viewer keeps", open(plain), {chr(U'x')}, std::nullopt, plain},
      {"l on logs", open(logs), {chr(U'l')}, action::LoadFilterChoices{ViewerFilter::kLevel}, logs},
      {"a on audit", open(audit), {chr(U'a')}, action::LoadFilterChoices{ViewerFilter::kAction},
       audit},
      {"s on audit", open(audit), {chr(U's')}, action::LoadFilterChoices{ViewerFilter::kSession},
       audit},
      {"l on audit keeps", open(audit), {chr(U'l')}, std::nullopt, audit},
      {"a on logs keeps", open(logs), {chr(U'a')}, std::nullopt, logs},
      {"l without a viewer keeps", open(plain), {chr(U'l')}, std::nullopt, plain},
      {"other keys keep", open(scrolled(plain, 3)), {chr(U'z'), key(Key::kTab)}, std::nullopt,
       scrolled(plain, 3)},
  });
}

TEST(DialogKeys, Chooser) {
  const App base = app_with({});
  const OutputLog logs = log_of(3, viewer::Logs{"old", "warn"}, false, 2);
  viewer::Audit day;
  day.day = "2026-12-17";
  day.action = "session.start";
  const OutputLog audit = log_of(3, day);
  const auto chooser = [](OutputLog log, ViewerFilter which, std::size_t index) {
    overlay::Chooser c;
    c.which = which;
    c.index = index;
    c.log = std::move(log);
    if (which == ViewerFilter::kLevel)
      c.options = {{"All levels (9)", std::nullopt},
                   {"Errors (3)", "error"},
                   {"Warnings (2)", "warn"},
                   {"Info (4)", "info"}};
    else if (which == ViewerFilter::kAction)
      c.options = {{"All actions (3)", std::nullopt}, {"Session ended (1)", "session.end"}};
    else
      c.options = {{"All sessions (3)", std::nullopt}, {"s-1 (2)", "s-1"}};
    return c;
  };
  const auto open = [&](overlay::Chooser c) { return with_overlay(base, std::move(c)); };
  const auto levels = [&](std::size_t index) { return chooser(logs, ViewerFilter::kLevel, index); };
  viewer::Audit ended = day;
  ended.action = "session.end";
  viewer::Audit in_session = day;
  in_session.session = "s-1";

  test::expect_key_cases({
      {"Up stops at 0", open(levels(1)), {key(Key::kUp), chr(U'k')}, std::nullopt, levels(0)},
      {"Down", open(levels(1)), {chr(U'j')}, std::nullopt, levels(2)},
      {"Down stops at the last", open(levels(2)), {key(Key::kDown), chr(U'j')}, std::nullopt,
       levels(3)},
      {"End to the last", open(levels(0)), {key(Key::kEnd)}, std::nullopt, levels(3)},
      {"G to the last", open(levels(0)), {chr(U'G')}, std::nullopt, levels(3)},
      {"Home to the first", open(levels(3)), {key(Key::kHome)}, std::nullopt, levels(0)},
      {"g to the first", open(levels(3)), {chr(U'g')}, std::nullopt, levels(0)},
      {"Enter on Errors (3)", open(levels(1)), {key(Key::kEnter)},
       action::OpenViewer{viewer::Logs{"old", "error"}}, std::nullopt},
      {"the first option clears the level", open(levels(0)), {key(Key::kEnter)},
       action::OpenViewer{viewer::Logs{"old", std::nullopt}}, std::nullopt},
      {"an action", open(chooser(audit, ViewerFilter::kAction, 1)), {key(Key::kEnter)},
       action::OpenViewer{ended}, std::nullopt},
      {"a session", open(chooser(audit, ViewerFilter::kSession, 1)), {key(Key::kEnter)},
       action::OpenViewer{in_session}, std::nullopt},
      {"Esc shows the saved log", open(levels(2)), {key(Key::kEsc)}, std::nullopt, logs},
      {"q shows the saved log", open(levels(2)), {chr(U'q')}, std::nullopt, logs},
      {"a log without a viewer closes", open(chooser(log_of(2), ViewerFilter::kLevel, 1)),
       {key(Key::kEnter)}, std::nullopt, std::nullopt},
      {"other keys keep", open(levels(2)), {chr(U'x'), key(Key::kTab)}, std::nullopt, levels(2)},
  });
}

}  // namespace
}  // namespace quarlo::cli::tui
