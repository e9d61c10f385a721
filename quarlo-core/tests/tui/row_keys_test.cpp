// The keys of the main screen's rows (devices and sessions), the steps of a
// new session and the text inputs: one table per place, each case pressing
// keys on a fixture App and comparing the action, the dialog and the status
// line that result.
#include <gtest/gtest.h>

#include "support/manager_frames.h"
#include "support/manager_keys.h"
#include "tui/keys.h"
#include "tui/menu_items.h"

namespace quarlo::cli::tui {
namespace {

using test::chr;
using test::kKitchenId;
using test::kitchen;
using test::key;
using test::typed;
using test::keys_of;

const std::string kRemoveKitchen =
    "Remove Kitchen? It is disconnected and needs a new pairing to come back.";
const std::string kBlockKitchen = "Block Kitchen? It is disconnected until you unblock it.";
const std::string kNewSessionPrompt = "New session — name (empty = a generated one)";
const std::string kFoldersPrompt = "Folders, separated by commas (up to 8; empty = this folder)";

App focused(GroupKind kind, ManagerSnapshot snapshot, std::size_t selection = 0) {
  App app = new_app(std::move(snapshot));
  app.focus = test::focus_of(kind);
  app.selection = selection;
  return app;
}

App access(std::vector<DeviceView> devices, std::size_t selection = 0, bool lockout = false) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.devices = std::move(devices);
  if (lockout) s.lockouts.push_back(Lockout{5, 600});
  return focused(GroupKind::kAccess, std::move(s), selection);
}

App sessions(std::vector<NativeSession> list, std::vector<DeviceView> devices = {}) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.sessions = std::move(list);
  s.devices = std::move(devices);
  return focused(GroupKind::kSessions, std::move(s));
}

overlay::TextInput input(InputPurpose purpose, std::string prompt, std::string text = {}) {
  return overlay::TextInput{std::move(purpose), std::move(prompt), std::move(text)};
}

TEST(RowKeys, AccessRows) {
  const DeviceView pixel = test::manager_device("e2b7-pixel", "Pixel");
  const DeviceView unnamed = test::manager_device("abcdef0123456789", "");
  const App one = access({kitchen()});
  App hidden = access({kitchen()});
  hidden.filter = "nothing-like-it";
  test::expect_key_cases({
      {"u with a lockout, on the second row", access({pixel, kitchen()}, 1, true), {chr(U'u')},
       action::ClearLockouts{}, std::nullopt},
      {"u with a lockout and no rows", access({}, 0, true), {chr(U'u')}, action::ClearLockouts{},
       std::nullopt},
      {"u without lockouts", one, {chr(U'u')}, std::nullopt, std::nullopt},
      {"Enter", one, {key(Key::kEnter)}, std::nullopt, overlay::Permissions{kKitchenId, 0}},
      {"e", one, {chr(U'e')}, std::nullopt, overlay::Permissions{kKitchenId, 0}},
      {"Delete", one, {key(Key::kDelete)}, std::nullopt,
       overlay::Confirm{kRemoveKitchen, action::RemoveDevice{kKitchenId}}},
      {"d", one, {chr(U'd')}, std::nullopt,
       overlay::Confirm{kRemoveKitchen, action::RemoveDevice{kKitchenId}}},
      {"b on a blocked device", access({kitchen("full", true)}), {chr(U'b')},
       action::SetBlocked{kKitchenId, false}, std::nullopt},
      {"b on an active device", one, {chr(U'b')}, std::nullopt,
       overlay::Confirm{kBlockKitchen, action::SetBlocked{kKitchenId, true}}},
      {"c", one, {chr(U'c')}, action::Reconnect{kKitchenId}, std::nullopt},
      {"o on full", one, {chr(U'o')}, std::nullopt, overlay::AccessLevel{kKitchenId, 0, false}},
      {"o on operate", access({kitchen("operate")}), {chr(U'o')}, std::nullopt,
       overlay::AccessLevel{kKitchenId, 1, false}},
      {"o on a role that is no level", access({kitchen("admin")}), {chr(U'o')}, std::nullopt,
       overlay::AccessLevel{kKitchenId, 2, false}},
      {"r", one, {chr(U'r')}, std::nullopt,
       input(purpose::RenameDevice{kKitchenId}, "Rename Kitchen", "Kitchen")},
      {"the second row", access({kitchen(), pixel}, 1), {chr(U'c')},
       action::Reconnect{"e2b7-pixel"}, std::nullopt},
      {"r unlabelled", access({unnamed}), {chr(U'r')}, std::nullopt,
       input(purpose::RenameDevice{unnamed.id}, "Rename device abcdef01", "")},
      {"d unlabelled", access({unnamed}), {chr(U'd')}, std::nullopt,
       overlay::Confirm{
           "Remove device abcdef01? It is disconnected and needs a new pairing to come back.",
           action::RemoveDevice{unnamed.id}}},
      {"case counts: E", one, {chr(U'E', modifier::kShift)}, std::nullopt, std::nullopt},
      {"Ctrl-D is no d", one, {chr(U'd', modifier::kCtrl)}, std::nullopt, std::nullopt},
  });
  // With no rows, no row key does anything.
  for (const App& none : {access({}), hidden}) {
    for (const auto& k : {key(Key::kEnter), chr(U'e'), key(Key::kDelete), chr(U'd'), chr(U'b'),
                          chr(U'c'), chr(U'o'), chr(U'r'), chr(U'u')})
      test::expect_key_cases({{"no rows", none, {k}, std::nullopt, std::nullopt}});
  }
}

TEST(RowKeys, SessionsRows) {
  const NativeSession build = test::manager_session("s-build", "build");
  const NativeSession unnamed = test::manager_session("s-7f3a");
  const App one = sessions({build});
  const overlay::Confirm end_build{"End “build”? Whatever runs in it stops, on every device.",
                                   action::EndSession{"s-build"}};
  test::expect_key_cases({
      {"n", one, {chr(U'n')}, std::nullopt, input(purpose::NewSessionName{}, kNewSessionPrompt)},
      {"n with no session", sessions({}), {chr(U'n')}, std::nullopt,
       input(purpose::NewSessionName{}, kNewSessionPrompt)},
      {"Enter", one, {key(Key::kEnter)}, action::OpenSession{"s-build"}, std::nullopt},
      {"a", one, {chr(U'a')}, action::OpenSession{"s-build"}, std::nullopt},
      {"d", one, {chr(U'd')}, std::nullopt, end_build},
      {"Delete", one, {key(Key::kDelete)}, std::nullopt, end_build},
      {"r", one, {chr(U'r')}, std::nullopt,
       input(purpose::RenameSession{"s-build"}, "Rename “build”", "build")},
      {"r unnamed", sessions({unnamed}), {chr(U'r')}, std::nullopt,
       input(purpose::RenameSession{"s-7f3a"}, "Rename “s-7f3a”", "")},
      {"the second row", [&] {
         App app = sessions({build, unnamed});
         app.selection = 1;
         return app;
       }(),
       {chr(U'a')}, action::OpenSession{"s-7f3a"}, std::nullopt},
      {"b does nothing here", one, {chr(U'b')}, std::nullopt, std::nullopt},
      {"c does nothing here", one, {chr(U'c')}, std::nullopt, std::nullopt},
      {"Enter with no session", sessions({}), {key(Key::kEnter)}, std::nullopt, std::nullopt},
      {"d with no session", sessions({}), {chr(U'd')}, std::nullopt, std::nullopt},
  });
}

TEST(RowKeys, NewSessionSteps) {
  DeviceView limited = kitchen();
  limited.allowedSessions = std::vector<std::string>{};
  DeviceView blocked = test::manager_device("b-1", "Old phone", "full", true);
  blocked.allowedSessions = std::vector<std::string>{"s1"};
  const DeviceView free = test::manager_device("f-1", "Tablet");
  DeviceView second = test::manager_device("p-2", "");
  second.allowedSessions = std::vector<std::string>{"s1"};

  const App none_limited = sessions({}, {free, blocked});
  const App two_limited = sessions({}, {limited, blocked, free, second});
  const auto name_step = [](std::string name) {
    return input(purpose::SessionFolders{std::move(name)}, kFoldersPrompt);
  };
  const auto start = [](std::string_view name) {
    return keys_of({{chr(U'n')}, typed(name), {key(Key::kEnter)}});
  };
  const std::string nine = "a,b,c,d,e,f,g,h,i";
  const overlay::NewSessionDevices choice{"", {}, {{kKitchenId, "Kitchen"}, {"p-2", "device p-2"}},
                                          {false, false}, 0};

  test::expect_key_cases({
      {"a name of spaces is empty", none_limited, start("   "), std::nullopt, name_step("")},
      {"the name is trimmed", none_limited, start("  api  "), std::nullopt, name_step("api")},
      {"only commas and spaces: no folders", none_limited,
       keys_of({start(""), typed(" , ,, "), {key(Key::kEnter)}}),
       action::NewSession{std::nullopt, {}, {}}, std::nullopt},
      {"folders trimmed, empty pieces dropped", none_limited,
       keys_of({start("api"), typed(" /srv/a ,, ~/b,"), {key(Key::kEnter)}}),
       action::NewSession{"api", {"/srv/a", "~/b"}, {}}, std::nullopt},
      {"eight folders", none_limited,
       keys_of({start(""), typed("a,b,c,d,e,f,g,h"), {key(Key::kEnter)}}),
       action::NewSession{std::nullopt, {"a", "b", "c", "d", "e", "f", "g", "h"}, {}},
       std::nullopt},
      {"nine folders keep the text", none_limited,
       keys_of({start(""), typed(nine), {key(Key::kEnter)}}), std::nullopt,
       input(purpose::SessionFolders{""}, kFoldersPrompt, nine),
       "A session can have at most 8 folders."},
      {"limited devices to choose from, none ticked", two_limited,
       keys_of({start(""), {key(Key::kEnter)}}), std::nullopt, choice},
      {"ticked ids in list order", two_limited,
       keys_of({start("api"), typed("/a"),
                {key(Key::kEnter), key(Key::kDown), chr(U' '), key(Key::kUp), chr(U'x'),
                 key(Key::kEnter)}}),
       action::NewSession{"api", {"/a"}, {kKitchenId, "p-2"}}, std::nullopt},
      {"untick", two_limited,
       keys_of({start(""), {key(Key::kEnter), chr(U' '), chr(U' '), key(Key::kEnter)}}),
       action::NewSession{std::nullopt, {}, {}}, std::nullopt},
      {"Esc abandons the name", two_limited, keys_of({start("api"), {key(Key::kEsc)}}),
       std::nullopt, std::nullopt},
      {"Esc abandons the folders", two_limited,
       keys_of({start("api"), typed("/a"), {key(Key::kEsc)}}), std::nullopt, std::nullopt},
      {"Esc abandons the devices", two_limited,
       keys_of({start("api"), {key(Key::kEnter), chr(U' '), key(Key::kEsc)}}), std::nullopt,
       std::nullopt},
  });

  // The device rows stop at both ends.
  auto rows = choice;
  rows.row = 1;
  test::expect_key_cases({
      {"down stops at the last", test::with_overlay(two_limited, choice),
       {chr(U'j'), chr(U'j'), key(Key::kDown)}, std::nullopt, rows},
      {"up stops at 0", test::with_overlay(two_limited, choice), {chr(U'k'), key(Key::kUp)},
       std::nullopt, choice},
      {"q keeps", test::with_overlay(two_limited, choice), {chr(U'q')}, std::nullopt, choice},
  });
}

TEST(RowKeys, TextInput) {
  const App base = access({kitchen()});
  const auto rename = input(purpose::RenameDevice{kKitchenId}, "Rename Kitchen");
  const auto open = [&](overlay::TextInput in) { return test::with_overlay(base, std::move(in)); };
  auto with_text = [](overlay::TextInput in, std::string text) {
    in.text = std::move(text);
    return in;
  };

  // Config and Support entries with a prompt, as their group lists them.
  const auto entry = [](GroupKind kind, std::string_view label) {
    App app = new_app(test::manager_snapshot_running());
    app.focus = test::focus_of(kind);
    for (auto& item : group_items(app))
      if (item.label == label) return item;
    ADD_FAILURE() << label;
    return MenuItem{};
  };
  const MenuItem host_label = entry(GroupKind::kConfig, "Change host label");
  const MenuItem report = entry(GroupKind::kSupport, "Report a problem");
  const auto argument = [](const MenuItem& item) {
    return input(purpose::ItemArgument{item}, item.prompt.value_or(""));
  };

  OutputLog log = new_output_log("View logs · Errors", test::key_time());
  log.viewer = viewer::Logs{"old", "error"};
  log.scroll_back = 3;
  output_log_push(log, "one\ntwo\nthree\nfour\n");
  log.scroll_back = 3;
  const auto search = input(purpose::ViewerSearch{log}, "Search (empty = no search)", "old");

  const std::string sixty_four(64, 'a');
  test::expect_key_cases({
      {"the 65th character of a device name is ignored", open(rename),
       keys_of({typed(sixty_four), typed("b")}), std::nullopt, with_text(rename, sixty_four)},
      {"the limit counts characters", open(rename),
       keys_of({typed(std::string(63, 'a')), typed("éb")}), std::nullopt,
       with_text(rename, std::string(63, 'a') + "é")},
      {"Backspace takes é whole", open(with_text(rename, "aé")), {key(Key::kBackspace)},
       std::nullopt, with_text(rename, "a")},
      {"Backspace on nothing", open(rename), {key(Key::kBackspace)}, std::nullopt, rename},
      {"a plain c is typed", open(rename), {chr(U'c')}, std::nullopt, with_text(rename, "c")},
      {"Ctrl-C quits", open(with_text(rename, "ab")), {chr(U'c', modifier::kCtrl)},
       action::Quit{}, with_text(rename, "ab")},
      {"q, j, / and space are typed", open(rename), typed("qj/ ?"), std::nullopt,
       with_text(rename, "qj/ ?")},
      {"controls, C1, Ctrl and Alt letters are not", open(rename),
       {chr(0x7f), chr(0x85), chr(0x1b), chr(0x09), chr(U'v', modifier::kCtrl),
        chr(U'x', modifier::kAlt), key(Key::kTab), key(Key::kUp), key(Key::kDelete)},
       std::nullopt, rename},
      {"beyond ASCII", open(rename), typed("日本 😀"), std::nullopt, with_text(rename, "日本 😀")},
      {"Esc leaves a rename", open(with_text(rename, "x")), {key(Key::kEsc)}, std::nullopt,
       std::nullopt},
      {"Esc in AddFolder closes everything",
       open(input(purpose::AddFolder{kKitchenId}, "Add a folder (full path, or ~/…)", "~/p")),
       {key(Key::kEsc)}, std::nullopt, std::nullopt},
      {"Esc in a search shows the same log", open(search), keys_of({typed("zz"), {key(Key::kEsc)}}),
       std::nullopt, log},
      {"an empty rename keeps the input", open(with_text(rename, "   ")), {key(Key::kEnter)},
       std::nullopt, with_text(rename, "   ")},
      {"an empty session rename keeps the input",
       open(input(purpose::RenameSession{"s-1"}, "Rename “s-1”")), {key(Key::kEnter)},
       std::nullopt, input(purpose::RenameSession{"s-1"}, "Rename “s-1”")},
      {"an empty folder keeps the input", open(input(purpose::AddFolder{kKitchenId}, "Add")),
       {key(Key::kEnter)}, std::nullopt, input(purpose::AddFolder{kKitchenId}, "Add")},
      {"a device rename is trimmed", open(with_text(rename, "  Den  ")), {key(Key::kEnter)},
       action::RenameDevice{kKitchenId, "Den"}, std::nullopt},
      {"a session rename", open(input(purpose::RenameSession{"s-1"}, "Rename", " api ")),
       {key(Key::kEnter)}, action::RenameSession{"s-1", "api"}, std::nullopt},
      {"a folder, then the folder list",
       open(input(purpose::AddFolder{kKitchenId}, "Add")), keys_of({typed("~/p"), {key(Key::kEnter)}}),
       action::AddFolder{kKitchenId, "~/p"}, overlay::Folders{kKitchenId, 0}},
      {"the host label takes an empty text", open(argument(host_label)), {key(Key::kEnter)},
       action::RunChild{"Change host label", {"config", "name", ""}}, std::nullopt},
      {"the host label's spaces are empty", open(with_text(argument(host_label), "  ")),
       {key(Key::kEnter)}, action::RunChild{"Change host label", {"config", "name", ""}},
       std::nullopt},
      {"a host label", open(argument(host_label)), keys_of({typed(" den "), {key(Key::kEnter)}}),
       action::RunChild{"Change host label", {"config", "name", "den"}}, std::nullopt},
      {"a report waits while empty", open(argument(report)), {key(Key::kEnter)}, std::nullopt,
       argument(report)},
      {"a report", open(argument(report)), keys_of({typed("it broke"), {key(Key::kEnter)}}),
       action::RunChild{"Report a problem", {"support", "send", "it broke"}}, std::nullopt},
      {"a search", open(search),
       keys_of({{key(Key::kBackspace), key(Key::kBackspace), key(Key::kBackspace)}, typed("err"),
                {key(Key::kEnter)}}),
       action::OpenViewer{viewer::Logs{"err", "error"}}, std::nullopt},
      {"an empty search is no search", open(with_text(search, " ")), {key(Key::kEnter)},
       action::OpenViewer{viewer::Logs{"", "error"}}, std::nullopt},
  });

  // Every purpose's limit in characters.
  const std::pair<InputPurpose, std::size_t> limits[] = {
      {purpose::NewSessionName{}, 64},   {purpose::SessionFolders{}, 8192},
      {purpose::ItemArgument{report}, 2000}, {purpose::RenameSession{"s"}, 64},
      {purpose::RenameDevice{"d"}, 64},  {purpose::AddFolder{"d"}, 1024},
      {purpose::ViewerSearch{log}, 64}};
  for (const auto& [p, limit] : limits) {
    App app = open(input(p, "prompt"));
    (void)test::press_all(app, std::vector<KeyEvent>(limit + 1, chr(U'ü')));
    ASSERT_TRUE(app.overlay);
    const auto* in = std::get_if<overlay::TextInput>(&*app.overlay);
    ASSERT_TRUE(in) << p.index();
    EXPECT_EQ(in->text.size(), 2 * limit) << p.index();
  }
}

}  // namespace
}  // namespace quarlo::cli::tui
