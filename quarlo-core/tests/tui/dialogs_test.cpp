// The manager's dialogs drawn over its main screen, into an in-memory
// surface: golden frames at a narrow, a normal and a wide size, and the
// styles, texts and edge cases of each dialog (long texts, a device that
// left the snapshot, a short window).
#include "tui/dialogs.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/manager_frames.h"
#include "support/test_support.h"
#include "tui/drawing.h"

namespace quarlo::cli::tui {
namespace {

using test::draw_manager;
using test::frame_find;
using test::frame_has;
using test::frame_row;
using test::frame_rows;
using test::frame_style;
using test::with_overlay;
using namespace std::chrono_literals;

const MonoTime kT0 = MonoTime{} + 1000s;

void set_flag(DeviceView& d, std::string_view key, bool on) {
  for (auto& [k, v] : d.permissions)
    if (k == key) v = on;
}

// The daemon running with two phones: "Kitchen", a view device limited to
// one folder that gets notifications, and "Pixel" with full access.
App phones_app() {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.version = "1.2.3";
  DeviceView kitchen = test::manager_device("d1a2b3c4e5f6a7b8", "Kitchen", "view");
  kitchen.allowedRoots = std::vector<std::string>{"/home/u/projects/quarlo"};
  set_flag(kitchen, "canPush", true);
  DeviceView pixel = test::manager_device("f0e1d2c3b4a59687", "Pixel", "full");
  set_flag(pixel, "canCreate", true);
  s.devices = {kitchen, pixel};
  App app = new_app(std::move(s));
  app.focus = static_cast<std::size_t>(GroupKind::kAccess);
  return app;
}

overlay::Permissions kitchen_permissions(std::size_t row = 0) { return {"d1a2b3c4e5f6a7b8", row}; }

// A row's text inside the dialog's box: after its left border (on a wide
// screen the one after the side menu's), without the right border and the
// blanks before it.
std::string in_box(const std::string& row) {
  const std::string_view bar = "│";
  auto at = row.find("││");
  at = at == std::string::npos ? row.find(bar) : at + bar.size();
  if (at == std::string::npos) return "(no box) " + row;
  std::string inside = row.substr(at + bar.size());
  if (inside.ends_with(bar)) inside.resize(inside.size() - bar.size());
  while (!inside.empty() && inside.back() == ' ') inside.pop_back();
  return inside;
}

TEST(ManagerDialogs, GoldenFrames) {
  test::ScopedEnv home("HOME", "/home/u");
  App folders_app = phones_app();
  folders_app.snapshot.devices[0].allowedRoots =
      std::vector<std::string>{"/home/u/projects/quarlo", "/srv/builds/nightly"};
  folders_app.snapshot.allowed_folders = {"/home/u", "/srv"};
  overlay::AllowList agents{"d1a2b3c4e5f6a7b8",
                            {{"claude", "Claude"}, {"codex", "Codex"}},
                            {true, false},
                            2,
                            true,
                            false};
  overlay::NewSessionDevices devices{
      "api",
      {"/home/u/api"},
      {{"d1a2b3c4e5f6a7b8", "Kitchen"}, {"f0e1d2c3b4a59687", "Pixel"}},
      {false, true},
      1};
  overlay::Chooser levels;
  levels.options = {
      {"All levels", std::nullopt}, {"Errors", "error"}, {"Warnings", "warn"}, {"Info", "info"}};
  levels.index = 1;
  levels.log = new_output_log("Logs", kT0);
  levels.log.viewer = viewer::Logs{"", "warn"};

  const struct {
    const char* name;
    App app;
    std::uint16_t w, h;
  } cases[] = {
      {"help@40x12", with_overlay(phones_app(), overlay::Help{}), 40, 12},
      {"help@80x24", with_overlay(phones_app(), overlay::Help{}), 80, 24},
      {"help@120x40", with_overlay(phones_app(), overlay::Help{}), 120, 40},
      {"confirm@40x12",
       with_overlay(phones_app(),
                    overlay::Confirm{"Remove Kitchen? It will have to pair again to come back.",
                                     action::RemoveDevice{"d1a2b3c4e5f6a7b8"}}),
       40, 12},
      {"confirm@80x24",
       with_overlay(phones_app(),
                    overlay::Confirm{"Remove Kitchen? It will have to pair again to come back.",
                                     action::RemoveDevice{"d1a2b3c4e5f6a7b8"}}),
       80, 24},
      {"text_input@40x12",
       with_overlay(phones_app(),
                    overlay::TextInput{purpose::RenameDevice{"d1a2b3c4e5f6a7b8"}, "Rename Kitchen",
                                       "the phone on the kitchen counter by the window"}),
       40, 12},
      {"access@80x24",
       with_overlay(phones_app(), overlay::AccessLevel{"d1a2b3c4e5f6a7b8", 2, true}), 80, 24},
      {"access@40x12",
       with_overlay(phones_app(), overlay::AccessLevel{"d1a2b3c4e5f6a7b8", 0, false}), 40, 12},
      {"permissions@80x24", with_overlay(phones_app(), kitchen_permissions()), 80, 24},
      {"permissions@120x40", with_overlay(phones_app(), kitchen_permissions(5)), 120, 40},
      {"permissions@40x12", with_overlay(phones_app(), kitchen_permissions(12)), 40, 12},
      {"folders_none@80x24", with_overlay(phones_app(), overlay::Folders{"f0e1d2c3b4a59687", 0}),
       80, 24},
      {"folders_two@40x12", with_overlay(folders_app, overlay::Folders{"d1a2b3c4e5f6a7b8", 1}), 40,
       12},
      {"allow_agents@80x24", with_overlay(phones_app(), agents), 80, 24},
      {"new_session_devices@80x24", with_overlay(phones_app(), devices), 80, 24},
      {"chooser@80x24", with_overlay(phones_app(), levels), 80, 24},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(test::matches_golden_frame(draw_manager(c.app, c.w, c.h, kT0), c.name));
}

TEST(ManagerDialogs, HelpLegend) {
  const Buffer f = draw_manager(with_overlay(phones_app(), overlay::Help{}), 100, 30);
  const auto rows = frame_rows(f);
  // The popup fills the content area, right of the side menu.
  EXPECT_EQ(frame_find(f, "╭ Keys ─"), (std::pair<std::uint16_t, std::uint16_t>{14, 1}));
  EXPECT_EQ(frame_style(f, " Keys "), look::kBold);
  EXPECT_EQ(frame_style(f, "╭ Keys"), look::kCyan);
  const char* legend[] = {"  ↑ ↓  j k  move",
                          "  Tab  ← →  next / previous group",
                          "  p         pair a phone (shows a QR code)",
                          "  r         rename the selected phone or session",
                          "  o         choose a phone's access level",
                          "  b         block or unblock a phone",
                          "  c         reconnect a phone: a new code to scan",
                          "  d         remove a phone / end a session",
                          "  n         start a new session",
                          "  Enter     open: permissions, session, action",
                          "  Space     change a permission",
                          "  /         filter the list",
                          "  R         refresh now",
                          "  q  Esc    quit"};
  for (std::size_t i = 0; i < std::size(legend); ++i) EXPECT_EQ(in_box(rows[2 + i]), legend[i]);
  EXPECT_EQ(frame_style(f, "q  Esc    "), look::kKey);
  EXPECT_EQ(frame_style(f, "pair a phone"), Style{});
  EXPECT_EQ(in_box(rows[16]), "");
  EXPECT_EQ(in_box(rows[17]), "  To leave an open session and come back here: Ctrl-\\ twice.");
  EXPECT_EQ(frame_style(f, "  To leave"), look::kDim);
  // The header and the help bar stay in view.
  EXPECT_TRUE(rows[0].starts_with(" Quarlo 1.2.3")) << rows[0];
  EXPECT_EQ(rows[29], " any key close");
}

TEST(ManagerDialogs, ConfirmWrapsTheQuestion) {
  const App app = with_overlay(
      phones_app(), overlay::Confirm{"End the session “api” now? Whatever runs in it stops.",
                                     action::EndSession{"s1"}});
  const Buffer f = draw_manager(app, 40, 12);
  // Content 40 wide: T = 34.
  const auto rows = frame_rows(f);
  EXPECT_EQ(rows[2], "╭ Are you sure? ───────────────────────╮");
  EXPECT_EQ(rows[3], "│                                      │");
  EXPECT_EQ(rows[4], "│  End the session “api” now?          │");
  EXPECT_EQ(rows[5], "│  Whatever runs in it stops.          │");
  EXPECT_EQ(rows[6], "│                                      │");
  EXPECT_EQ(rows[7], "│  y yes    n no                       │");
  EXPECT_EQ(frame_style(f, "y yes"), look::kKey);
  EXPECT_EQ(frame_style(f, " yes    "), look::kDim);
  EXPECT_EQ(frame_style(f, "n no"), look::kKey);
  EXPECT_EQ(frame_style(f, " no "), look::kDim);
  EXPECT_EQ(frame_style(f, "End the"), Style{});
  EXPECT_EQ(rows[11], " y yes  n no");
}

TEST(ManagerDialogs, TextInputShowsTheTextAndWrapsALongOne) {
  App app = with_overlay(
      phones_app(), overlay::TextInput{purpose::NewSessionName{}, "Name the new session", "api"});
  Buffer f = draw_manager(app, 80, 24);
  EXPECT_TRUE(frame_has(f, "╭ Name the new session ─"));
  EXPECT_TRUE(frame_has(f, "│  › api▏"));
  EXPECT_EQ(frame_style(f, "  › "), look::kCyan);
  EXPECT_EQ(frame_style(f, "api▏"), Style{});
  EXPECT_EQ(frame_style(f, "▏"), look::kCyan);
  EXPECT_TRUE(frame_has(f, "│  Enter save · Esc cancel"));
  EXPECT_EQ(frame_style(f, "  Enter save"), look::kDim);

  // Wider than the box: the rest goes on the next rows, nothing lost.
  const std::string long_text(100, 'x');
  std::get<overlay::TextInput>(*app.overlay).text = long_text;
  f = draw_manager(app, 80, 24);
  const auto rows = frame_rows(f);
  const std::size_t top = frame_row(f, "╭ Name the new session");
  const std::size_t bottom = frame_row(f, "Enter save · Esc cancel");
  ASSERT_LT(top, bottom);
  std::string shown;
  for (std::size_t y = top + 1; y < bottom; ++y) shown += in_box(rows[y]);
  EXPECT_EQ(shown, "  ›" + long_text + "▏");
  EXPECT_TRUE(frame_has(f, "Enter save · Esc cancel"));
}

TEST(ManagerDialogs, AccessLevelMarksTheChoice) {
  const Buffer f = draw_manager(
      with_overlay(phones_app(), overlay::AccessLevel{"d1a2b3c4e5f6a7b8", 0, false}), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Access ─"));
  EXPECT_TRUE(frame_has(f, "│  › full    Everything: start and close sessions, change files"));
  EXPECT_TRUE(frame_has(f, "│    operate Type into sessions, but not start or close them"));
  EXPECT_TRUE(frame_has(f, "│    view    Watch only — can't type or change anything"));
  EXPECT_EQ(frame_style(f, "› full"), look::kKey);
  EXPECT_EQ(frame_style(f, "  operate"), Style{});
  EXPECT_EQ(frame_style(f, "Everything"), look::kDim);
  EXPECT_EQ(frame_style(f, "Watch only"), look::kDim);
  EXPECT_EQ(frame_row(f, "› full"), 3u);  // after an empty line

  const Buffer v = draw_manager(
      with_overlay(phones_app(), overlay::AccessLevel{"d1a2b3c4e5f6a7b8", 2, true}), 100, 30);
  EXPECT_TRUE(frame_has(v, "│    full    Everything"));
  EXPECT_EQ(frame_style(v, "› view"), look::kKey);
}

TEST(ManagerDialogs, PermissionsOfAViewDevice) {
  test::ScopedEnv home("HOME", "/home/u");
  const Buffer f = draw_manager(with_overlay(phones_app(), kitchen_permissions()), 100, 30);
  const auto rows = frame_rows(f);
  EXPECT_TRUE(rows[1].starts_with("╭ Menu ──────╮╭ Kitchen — permissions ─")) << rows[1];
  const std::vector<std::string> want = {
      " › Access level   view",
      "   What it may do",
      "   [ ] Start new sessions (full access)",
      "   [ ] Edit files (full access)",
      "   [ ] See the screen (full access)",
      "   [ ] Close sessions (full access)",
      "   [ ] Open web preview (full access)",
      "   [ ] Browse files",
      "   [x] Receive notifications",
      "   Agents         any agent",
      "   Sessions       all sessions",
      "   Folders        ~/projects/quarlo",
      "",
      "   Reconnect — a new code to scan",
      "   Block",
      "   Remove device permanently",
  };
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(in_box(rows[2 + i]), want[i]) << "line " << i;
  EXPECT_EQ(frame_style(f, " › Access level"), look::kKey);
  EXPECT_EQ(frame_style(f, "What it may do"), look::kDim);
  EXPECT_EQ(frame_style(f, "any agent"), look::kDim);
  EXPECT_EQ(frame_style(f, "Agents"), Style{});
  EXPECT_EQ(frame_style(f, "Block"), Style{});
}

TEST(ManagerDialogs, PermissionsRowsTitlesAndScrolling) {
  test::ScopedEnv home("HOME", "/home/u");
  App app = phones_app();
  app.snapshot.devices[0].revoked = true;
  app.snapshot.devices[0].allowedAgents = std::vector<std::string>{"claude", "codex", "gemini"};
  app.snapshot.devices[0].allowedSessions = std::vector<std::string>{};
  Buffer f = draw_manager(with_overlay(app, kitchen_permissions(12)), 100, 30);
  EXPECT_TRUE(frame_has(f, " › Unblock"));
  EXPECT_EQ(frame_style(f, " › Unblock"), look::kKey);
  EXPECT_TRUE(frame_has(f, "Agents         3 chosen"));
  EXPECT_TRUE(frame_has(f, "Sessions       none"));

  // An empty folder list limits nothing, as the daemon reads it.
  app.snapshot.devices[0].allowedRoots = std::vector<std::string>{};
  f = draw_manager(with_overlay(app, kitchen_permissions()), 100, 30);
  EXPECT_TRUE(frame_has(f, "Folders        any this computer allows"));
  app.snapshot.devices[0].allowedRoots = std::vector<std::string>{"/home/u/a", "/srv/b"};
  f = draw_manager(with_overlay(app, kitchen_permissions()), 100, 30);
  EXPECT_TRUE(frame_has(f, "Folders        /home/u/a, /srv/b"));

  app.snapshot.devices[0].label = "";
  f = draw_manager(with_overlay(app, kitchen_permissions()), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Permissions ─"));

  // A 10-line content area (14 rows of screen on a wide one) keeps each
  // chosen row in view.
  const struct {
    std::size_t row;
    const char* text;
  } in_view[] = {{0, " › Access level"},
                 {7, " › [x] Receive notifications"},
                 {10, " › Folders"},
                 {12, " › Unblock"},
                 {13, " › Remove device permanently"}};
  for (const auto& c : in_view) {
    const Buffer small = draw_manager(with_overlay(app, kitchen_permissions(c.row)), 100, 13);
    EXPECT_TRUE(frame_has(small, c.text)) << c.row << "\n" << test::frame_text(small);
  }
  const Buffer small = draw_manager(with_overlay(app, kitchen_permissions(12)), 100, 13);
  EXPECT_EQ(frame_row(small, " › Unblock"), 9u);  // the last row inside the box
  EXPECT_FALSE(frame_has(small, "Access level"));
}

TEST(ManagerDialogs, ADeviceThatLeftDrawsNothing) {
  const App app = phones_app();
  const Buffer bare = draw_manager(app, 100, 30);
  for (Overlay o :
       {Overlay(overlay::Permissions{"gone", 3}), Overlay(overlay::Folders{"gone", 0})}) {
    const Buffer f = draw_manager(with_overlay(app, o), 100, 30);
    // Everything but the help bar is the main screen as it was.
    auto want = frame_rows(bare), got = frame_rows(f);
    want.pop_back();
    got.pop_back();
    EXPECT_EQ(got, want);
  }
}

TEST(ManagerDialogs, FoldersWithAndWithoutALimit) {
  test::ScopedEnv home("HOME", "/home/u");
  App app = phones_app();
  Buffer f = draw_manager(with_overlay(app, overlay::Folders{"f0e1d2c3b4a59687", 0}), 100, 30);
  // Content 86 wide: T = 80.
  EXPECT_TRUE(frame_has(f, "╭ Folders ─"));
  EXPECT_TRUE(frame_has(
      f, "│  No limit of its own: it may browse files in any folder this computer allows. A"));
  EXPECT_TRUE(
      frame_has(f, "│  limit covers the file browser, not the terminal. Press a to limit it."));
  EXPECT_EQ(frame_style(f, "  No limit"), look::kDim);
  EXPECT_EQ(frame_row(f, "This computer: any folder"), frame_row(f, "limit covers") + 2);
  EXPECT_EQ(frame_style(f, "  This computer"), look::kDim);

  app.snapshot.devices[0].allowedRoots =
      std::vector<std::string>{"/home/u/projects/quarlo", "/srv/builds/nightly"};
  app.snapshot.allowed_folders = {"/home/u", "/srv"};
  // A row past the end marks the last folder.
  f = draw_manager(with_overlay(app, overlay::Folders{"d1a2b3c4e5f6a7b8", 5}), 100, 30);
  EXPECT_TRUE(frame_has(f, "│   ~/projects/quarlo"));
  EXPECT_TRUE(frame_has(f, "│ › /srv/builds/nightly"));
  EXPECT_EQ(frame_style(f, " › /srv"), look::kKey);
  EXPECT_EQ(frame_style(f, "~/projects"), Style{});
  EXPECT_TRUE(frame_has(f, "│  This computer: ~, /srv"));
}

TEST(ManagerDialogs, AllowListsAndDeviceChoice) {
  overlay::AllowList agents{
      "d1a2b3c4e5f6a7b8", {{"claude", "Claude"}, {"codex", "Codex"}}, {true, true}, 0, true, true};
  Buffer f = draw_manager(with_overlay(phones_app(), agents), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Allowed agents ─"));
  EXPECT_TRUE(frame_has(f, "│ › [x] Any agent"));
  EXPECT_EQ(frame_style(f, " › [x] Any agent"), look::kKey);
  // While "all" is set every option shows unticked, whatever it keeps.
  EXPECT_TRUE(frame_has(f, "│   [ ] Claude"));
  EXPECT_TRUE(frame_has(f, "│   [ ] Codex"));

  agents.all = false;
  agents.row = 2;
  f = draw_manager(with_overlay(phones_app(), agents), 100, 30);
  EXPECT_TRUE(frame_has(f, "│   [ ] Any agent"));
  EXPECT_TRUE(frame_has(f, "│   [x] Claude"));
  EXPECT_TRUE(frame_has(f, "│ › [x] Codex"));

  overlay::AllowList sessions{"d1a2b3c4e5f6a7b8", {}, {}, 0, false, false};
  f = draw_manager(with_overlay(phones_app(), sessions), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Allowed sessions ─"));
  EXPECT_TRUE(frame_has(f, "│ › [ ] All sessions"));
  EXPECT_TRUE(frame_has(f, "│  None yet."));
  EXPECT_EQ(frame_style(f, "  None yet."), look::kDim);

  overlay::NewSessionDevices devices{"", {}, {{"a", "Kitchen"}, {"b", "Pixel"}}, {true, false}, 1};
  f = draw_manager(with_overlay(phones_app(), devices), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Devices ─"));
  EXPECT_TRUE(frame_has(f, "│  Pick the limited devices that should be able to open this one."));
  EXPECT_EQ(frame_style(f, "  Pick the"), look::kDim);
  EXPECT_TRUE(frame_has(f, "│   [x] Kitchen"));
  EXPECT_TRUE(frame_has(f, "│ › [ ] Pixel"));
  // The hint scrolls away before the chosen device does.
  devices.options.clear();
  devices.checked.clear();
  for (int i = 0; i < 40; ++i) {
    devices.options.push_back({std::to_string(i), "phone " + std::to_string(i)});
    devices.checked.push_back(false);
  }
  devices.row = 0;
  f = draw_manager(with_overlay(phones_app(), devices), 100, 30);
  EXPECT_TRUE(frame_has(f, "Pick the limited devices"));
  devices.row = 39;
  f = draw_manager(with_overlay(phones_app(), devices), 100, 30);
  EXPECT_TRUE(frame_has(f, " › [ ] phone 39"));
  EXPECT_FALSE(frame_has(f, "Pick the limited devices"));
}

TEST(ManagerDialogs, ChooserTicksTheCurrentFilter) {
  overlay::Chooser c;
  c.options = {{"All levels", std::nullopt}, {"Errors", "error"}, {"Warnings", "warn"}};
  c.index = 0;
  c.log = new_output_log("Logs", kT0);
  c.log.viewer = viewer::Logs{"", "error"};
  Buffer f = draw_manager(with_overlay(phones_app(), c), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Filter by level ─"));
  EXPECT_TRUE(frame_has(f, "│ › [ ] All levels"));
  EXPECT_TRUE(frame_has(f, "│   [x] Errors"));
  EXPECT_TRUE(frame_has(f, "│   [ ] Warnings"));

  // No value is the option without one.
  c.log.viewer = viewer::Logs{};
  f = draw_manager(with_overlay(phones_app(), c), 100, 30);
  EXPECT_TRUE(frame_has(f, "│ › [x] All levels"));
  EXPECT_TRUE(frame_has(f, "│   [ ] Errors"));

  c.which = ViewerFilter::kSession;
  c.options = {{"All sessions", std::nullopt}, {"api", "s1"}};
  c.log.viewer = viewer::Audit{"2026-01-02", "", std::nullopt, "s1"};
  f = draw_manager(with_overlay(phones_app(), c), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Filter by session ─"));
  EXPECT_TRUE(frame_has(f, "│   [x] api"));
  c.which = ViewerFilter::kAction;
  EXPECT_TRUE(
      frame_has(draw_manager(with_overlay(phones_app(), c), 100, 30), "╭ Filter by action ─"));
}

}  // namespace
}  // namespace quarlo::cli::tui
