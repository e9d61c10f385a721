// The focused group's content on the manager's main screen: the phones
// table and its lockout banner, the sessions table at its widths, and the
// menu groups' information lines above their actions.
#include "tui/view_groups.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/text_fit.h"
#include "support/manager_frames.h"
#include "support/test_support.h"
#include "tui/drawing.h"

namespace quarlo::cli::tui {
namespace {

using test::draw_manager;
using test::frame_find;
using test::frame_has;
using test::frame_rows;
using test::frame_style;

const Style kSelected = look::kCyan.with_reversed();

App focused(ManagerSnapshot s, GroupKind group, std::size_t selection = 0) {
  App app = new_app(std::move(s));
  app.focus = static_cast<std::size_t>(group);
  app.selection = selection;
  return app;
}

// The row holding `text`, right of the side menu, split at runs of blanks.
std::vector<std::string> words_of_row(const Buffer& f, std::string_view text) {
  const auto at = frame_find(f, text);
  if (!at) return {};
  std::string row = f.row_text(at->second);
  const auto menu_end = row.find("││");
  if (menu_end != std::string::npos) row.erase(0, menu_end + std::string_view("││").size());
  std::istringstream in(row);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::uint16_t column_of(const Buffer& f, std::string_view text) {
  const auto at = frame_find(f, text);
  return at ? at->first : 0xffff;
}

ManagerSnapshot with_devices() {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.devices = {test::manager_device("a1b2c3d4e5", "Kitchen", "full"),
               test::manager_device("f6g7h8i9j0", "", "view", true, "2026"),
               test::manager_device("k1l2m3n4o5", "Office", "operate")};
  return s;
}

TEST(ManagerAccess, PhonesTableAt120Columns) {
  const Buffer f = draw_manager(focused(with_devices(), GroupKind::kAccess, 2), 120, 30);
  EXPECT_TRUE(frame_has(f, "╭ Devices (3) ─"));
  EXPECT_EQ(words_of_row(f, "NAME"),
            (std::vector<std::string>{"NAME", "ACCESS", "STATE", "PAIRED", "ID", "│"}));
  // The name fills; the other columns are 8, 8, 10 and 8 wide, two apart.
  const std::uint16_t name = column_of(f, "NAME");
  EXPECT_EQ(name, 17);
  // The box's inner columns end at 119; ID is the last 8 of them.
  EXPECT_EQ(column_of(f, "ACCESS"), 119 - 8 - 2 - 10 - 2 - 8 - 2 - 8);
  EXPECT_EQ(column_of(f, "STATE"), column_of(f, "ACCESS") + 10);
  EXPECT_EQ(column_of(f, "PAIRED"), column_of(f, "STATE") + 10);
  EXPECT_EQ(column_of(f, "ID  "), column_of(f, "PAIRED") + 12);
  EXPECT_EQ(frame_style(f, "NAME"), look::kDim.with_bold());

  EXPECT_EQ(words_of_row(f, "Kitchen"),
            (std::vector<std::string>{"Kitchen", "full", "active", "2026-01-02", "a1b2c3d4│"}));
  EXPECT_EQ(words_of_row(f, "(unnamed)"),
            (std::vector<std::string>{"(unnamed)", "view", "blocked", "2026", "f6g7h8i9│"}));
  EXPECT_EQ(frame_style(f, "active"), look::kGood);
  EXPECT_EQ(frame_style(f, "blocked"), look::kBad);
  EXPECT_EQ(frame_style(f, "a1b2c3d4"), look::kDim);
  EXPECT_EQ(frame_style(f, "Kitchen"), Style{});

  // The selected row: "› " and reversed cyan over every cell.
  EXPECT_EQ(column_of(f, "› Office"), 15);
  EXPECT_EQ(frame_style(f, "› Office"), kSelected);
  EXPECT_EQ(frame_style(f, "Office"), kSelected);
  EXPECT_EQ(frame_style(f, "operate"), kSelected);
  EXPECT_EQ(frame_style(f, "k1l2m3n4"), kSelected);
  EXPECT_EQ(column_of(f, "Kitchen"), 17);  // unselected rows keep the two columns blank
}

TEST(ManagerAccess, NarrowTablesCutTheNameAndDropPaired) {
  ManagerSnapshot s = with_devices();
  const std::string label = "The kitchen tablet by the window sill";
  s.devices[0].label = label;
  s.devices[2].role = "administrator";
  const App app = focused(s, GroupKind::kAccess, 1);

  const Buffer at60 = draw_manager(app, 60, 30);
  const std::string cut26 = fit_width_middle(label, 26);
  EXPECT_EQ(cut26, "The kitchen t… window sill");
  EXPECT_EQ(words_of_row(at60, "NAME"),
            (std::vector<std::string>{"│", "NAME", "ACCESS", "STATE", "PAIRED", "│"}));
  EXPECT_TRUE(frame_has(at60, "│  " + cut26 + "  full     active   2026-01-02│"));
  EXPECT_TRUE(frame_has(at60, "admini…"));  // ACCESS cut to 7
  EXPECT_FALSE(frame_has(at60, "a1b2c3d4"));

  const Buffer at45 = draw_manager(app, 45, 30);
  EXPECT_EQ(words_of_row(at45, "NAME"), (std::vector<std::string>{"│", "NAME", "ACCESS", "STATE", "│"}));
  EXPECT_TRUE(frame_has(at45, "│  " + fit_width_middle(label, 23) + "  full     active │"));
  EXPECT_FALSE(frame_has(at45, "2026-01-02"));
}

TEST(ManagerAccess, MessagesInPlaceOfTheTable) {
  ManagerSnapshot stopped = test::manager_snapshot_stopped();
  Buffer f = draw_manager(focused(stopped, GroupKind::kAccess), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Devices (0) ─"));
  EXPECT_TRUE(frame_has(f, "││ Quarlo isn't running on this computer."));
  EXPECT_TRUE(frame_has(f, "││ Open the quarlo app."));
  EXPECT_EQ(frame_style(f, "Open the quarlo app."), look::kDim);
  stopped.headless_install = true;
  stopped.lockouts = {{3, 120}};  // not shown while the daemon is down
  f = draw_manager(focused(stopped, GroupKind::kAccess), 100, 30);
  EXPECT_TRUE(frame_has(f, "││ Start it with `quarlo start`."));
  EXPECT_FALSE(frame_has(f, "Pairing is blocked"));

  ManagerSnapshot failed = test::manager_snapshot_running();
  failed.devices_error = "quarlo refused this request. Run it as the same user who installed it.";
  f = draw_manager(focused(failed, GroupKind::kAccess), 100, 30);
  EXPECT_TRUE(frame_has(f, "││ quarlo refused this request."));

  f = draw_manager(focused(test::manager_snapshot_running(), GroupKind::kAccess), 100, 30);
  EXPECT_TRUE(frame_has(f, "││ No phones paired yet — press p to pair one."));

  App filtered = focused(with_devices(), GroupKind::kAccess);
  filtered.filter = "zz";
  f = draw_manager(filtered, 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Devices (0) · filter: zz ─"));
  EXPECT_TRUE(frame_has(f, "││ Nothing matches the filter."));
  EXPECT_FALSE(frame_has(f, "Kitchen"));
}

TEST(ManagerAccess, LockoutBannerTakesAtMostHalfTheContent) {
  ManagerSnapshot s = with_devices();
  s.lockouts = {{3, 120}};
  Buffer f = draw_manager(focused(s, GroupKind::kAccess), 100, 30);
  auto rows = frame_rows(f);
  EXPECT_EQ(rows[1], "╭ Menu ──────╮ Pairing is blocked from one address");
  EXPECT_EQ(frame_style(f, "Pairing is blocked"), look::kBad.with_bold());
  EXPECT_TRUE(rows[2].ends_with(
      "│ Too many failed attempts, so this computer stopped answering them. It clears itself"))
      << rows[2];
  EXPECT_TRUE(rows[4].ends_with("│ one twice, generate a new QR.")) << rows[4];
  EXPECT_EQ(frame_style(f, "Too many"), look::kDim);
  EXPECT_EQ(rows[5], "│  Logs      │ u  Clear and let it try again");
  EXPECT_EQ(frame_style(f, "u  Clear"), look::kCyan);
  EXPECT_TRUE(rows[6].starts_with("│  Config    │╭ Devices (3) ─")) << rows[6];

  // 12 rows leave 9 for the content: the banner gets 4 and is cut.
  f = draw_manager(focused(s, GroupKind::kAccess), 100, 12);
  rows = frame_rows(f);
  EXPECT_FALSE(frame_has(f, "u  Clear"));
  EXPECT_TRUE(rows[5].starts_with("│  Logs      │╭ Devices (3) ─")) << rows[5];

  s.lockouts.push_back({1, 30});
  f = draw_manager(focused(s, GroupKind::kAccess), 100, 30);
  EXPECT_TRUE(frame_has(f, " Pairing is blocked from 2 addresses"));
}

TEST(ManagerAccess, LongListsScrollToTheSelection) {
  ManagerSnapshot s = test::manager_snapshot_running();
  for (int i = 0; i < 60; ++i) {
    const std::string label = (i < 10 ? "phone 0" : "phone ") + std::to_string(i);
    s.devices.push_back(test::manager_device("id" + std::to_string(i), label));
  }
  // 20 rows: the box holds a header and 14 rows; the selected one is last.
  const Buffer f = draw_manager(focused(s, GroupKind::kAccess, 45), 100, 20);
  const auto rows = frame_rows(f);
  EXPECT_NE(rows[2].find("NAME"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find("││  phone 32 "), std::string::npos) << rows[3];
  EXPECT_NE(rows[16].find("││› phone 45 "), std::string::npos) << rows[16];
  EXPECT_TRUE(rows[17].starts_with("╰")) << rows[17];
  EXPECT_FALSE(frame_has(f, "phone 31"));
  EXPECT_FALSE(frame_has(f, "phone 46"));

  // Near the top nothing scrolls.
  const Buffer top = draw_manager(focused(s, GroupKind::kAccess, 3), 100, 20);
  EXPECT_NE(frame_rows(top)[3].find("││  phone 00 "), std::string::npos);
  EXPECT_NE(frame_rows(top)[6].find("││› phone 03 "), std::string::npos);
}

TEST(ManagerSessions, WideTableAndItsDashes) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.sessions = {test::manager_session("s-1", "build", "claude", "/srv/work/quarlo"),
                test::manager_session("s-2")};
  const Buffer f = draw_manager(focused(s, GroupKind::kSessions), 100, 30);
  EXPECT_TRUE(frame_has(f, "╭ Sessions (2) ─"));
  EXPECT_EQ(words_of_row(f, "NAME"), (std::vector<std::string>{"NAME", "AGENT", "FOLDER", "│"}));
  EXPECT_EQ(column_of(f, "AGENT"), column_of(f, "NAME") + 26);
  EXPECT_EQ(column_of(f, "FOLDER"), column_of(f, "AGENT") + 10);
  EXPECT_EQ(words_of_row(f, "s-2"), (std::vector<std::string>{"s-2", "-", "-", "│"}));
  EXPECT_EQ(words_of_row(f, "build"),
            (std::vector<std::string>{"›", "build", "claude", "/srv/work/quarlo", "│"}));
  EXPECT_EQ(frame_style(f, "s-2"), Style{});
  const auto dash = frame_find(f, "s-2");
  ASSERT_TRUE(dash);
  EXPECT_EQ(f.at(static_cast<std::uint16_t>(dash->first + 36), dash->second).symbol(), "-");
  EXPECT_EQ(f.at(static_cast<std::uint16_t>(dash->first + 36), dash->second).style, look::kDim);
  EXPECT_EQ(f.at(static_cast<std::uint16_t>(dash->first + 26), dash->second).style, Style{});
}

TEST(ManagerSessions, NarrowColumnsByContentWidth) {
  test::ScopedEnv home("HOME", "/home/u");
  ManagerSnapshot s = test::manager_snapshot_running();
  const std::string name = "build-the-whole-project-today";
  s.sessions = {test::manager_session("s-1", name, "claude-code", "/home/u/projects/quarlo"),
                test::manager_session("s-2")};

  // 40 columns: folder 13, name 21, no AGENT.
  Buffer f = draw_manager(focused(s, GroupKind::kSessions), 40, 20);
  EXPECT_EQ(words_of_row(f, "NAME"), (std::vector<std::string>{"│", "NAME", "FOLDER", "│"}));
  EXPECT_EQ(column_of(f, "NAME"), 3);
  EXPECT_EQ(column_of(f, "FOLDER"), 3 + 21 + 2);
  EXPECT_TRUE(frame_has(f, "│› " + fit_width_middle(name, 21) + "  ~/…/quarlo   │"));
  EXPECT_EQ(frame_style(f, "s-2"), Style{});
  EXPECT_EQ(words_of_row(f, "s-2"), (std::vector<std::string>{"│", "s-2", "-", "│"}));

  // 60 columns: folder 18, name 28, AGENT 6.
  f = draw_manager(focused(s, GroupKind::kSessions, 1), 60, 20);
  EXPECT_EQ(words_of_row(f, "NAME"), (std::vector<std::string>{"│", "NAME", "AGENT", "FOLDER", "│"}));
  EXPECT_EQ(column_of(f, "AGENT"), 3 + 28 + 2);
  EXPECT_EQ(column_of(f, "FOLDER"), 3 + 28 + 2 + 6 + 2);
  EXPECT_TRUE(frame_has(f, "│  " + fit_width_middle(name, 28) + "  claud…  ~/projects/quarlo"));
  EXPECT_EQ(frame_style(f, "~/projects/quarlo"), look::kDim);
  EXPECT_EQ(words_of_row(f, "s-2"), (std::vector<std::string>{"│›", "s-2", "-", "-", "│"}));

  // A long list keeps the selection in view at every width.
  for (int i = 0; i < 40; ++i) s.sessions.push_back(test::manager_session("t-" + std::to_string(i)));
  // Narrow screens have a tab row, so one row less: 13 rows from t-27, or
  // 14 from t-26.
  const struct {
    std::uint16_t width;
    int first;
  } widths[] = {{40, 27}, {60, 27}, {100, 26}};
  for (const auto& w : widths) {
    f = draw_manager(focused(s, GroupKind::kSessions, 41), w.width, 20);
    EXPECT_TRUE(frame_has(f, "│› t-39 ")) << w.width;
    EXPECT_TRUE(frame_has(f, " t-" + std::to_string(w.first) + " ")) << w.width;
    EXPECT_FALSE(frame_has(f, " t-" + std::to_string(w.first - 1) + " ")) << w.width;
  }
}

TEST(ManagerSessions, MessagesInPlaceOfTheTable) {
  ManagerSnapshot s = test::manager_snapshot_stopped();
  s.sessions_available = false;
  Buffer f = draw_manager(focused(s, GroupKind::kSessions), 120, 30);
  EXPECT_TRUE(frame_has(f, "││ Sessions are not available on this computer — open Support, then Check "
                           "this computer."));
  s.sessions_available = true;
  f = draw_manager(focused(s, GroupKind::kSessions), 120, 30);
  EXPECT_TRUE(frame_has(f, "││ No sessions yet — press n to start one."));
  s.sessions = {test::manager_session("s-1")};
  App filtered = focused(s, GroupKind::kSessions);
  filtered.filter = "zz";
  f = draw_manager(filtered, 120, 30);
  EXPECT_TRUE(frame_has(f, "╭ Sessions (0) · filter: zz ─"));
  EXPECT_TRUE(frame_has(f, "││ Nothing matches the filter."));
}

TEST(ManagerDashboard, RemoteAccessRow) {
  const struct {
    bool connected;
    std::optional<std::string> detail;
    const char* text;
    Style style;
  } cases[] = {
      {true, "https://h.example", "on · connected · https://h.example", look::kGood},
      {true, std::nullopt, "on · connected", look::kGood},
      {false, "sign in to use it", "on · sign in to use it", look::kBad},
      {false, std::nullopt, "on · connecting", Style{}},
  };
  for (const auto& c : cases) {
    ManagerSnapshot s = test::manager_snapshot_running();
    s.remote_on = true;
    s.remote_connected = c.connected;
    s.reach_detail = c.detail;
    const Buffer f = draw_manager(new_app(s), 100, 30);
    EXPECT_TRUE(frame_has(f, std::string("│ Remote access   ") + c.text + "  ")) << c.text;
    EXPECT_EQ(frame_style(f, c.text), c.style) << c.text;
  }
}

TEST(ManagerDashboard, SessionsUpdateAndNotices) {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.devices = {test::manager_device("a", "A"), test::manager_device("b", "B")};
  s.sessions = {test::manager_session("s")};
  Buffer f = draw_manager(new_app(s), 100, 30);
  EXPECT_TRUE(frame_has(f, "│ Phones          2 "));
  EXPECT_TRUE(frame_has(f, "│ Sessions        1 "));
  EXPECT_EQ(frame_style(f, "running"), look::kGood);
  EXPECT_FALSE(frame_has(f, "Update"));

  s.sessions_available = false;
  s.headless_install = true;
  s.notices = {{"Update required", "This version is too old for the cloud.", "quarlo update"},
               {"Sign in again", "The cloud no longer recognises this computer.", "quarlo cloud login"}};
  f = draw_manager(new_app(s), 100, 30);
  const auto rows = frame_rows(f);
  EXPECT_TRUE(frame_has(f, "│ Sessions        not available "));
  EXPECT_EQ(frame_style(f, "not available"), look::kBad);
  EXPECT_TRUE(rows[8].ends_with("││ Update          run `quarlo update`" + std::string(48, ' ') + "│"))
      << rows[8];
  EXPECT_EQ(frame_style(f, "run `quarlo update`"), look::kCyan);
  const char* notice_rows[] = {" ! Update required", "   This version is too old for the cloud.",
                               "   → quarlo update", " ! Sign in again",
                               "   The cloud no longer recognises this computer.",
                               "   → quarlo cloud login"};
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_NE(rows[9 + i].find(std::string("││") + notice_rows[i] + "  "), std::string::npos) << rows[9 + i];
  EXPECT_EQ(frame_style(f, " ! Update required"), look::kBad);
  EXPECT_EQ(frame_style(f, "   This version"), look::kDim);
  EXPECT_EQ(frame_style(f, "   → quarlo update"), look::kCyan);
  EXPECT_NE(rows[16].find("ACTION"), std::string::npos) << rows[16];
}

TEST(ManagerLogs, AuditNotices) {
  ManagerSnapshot s = test::manager_snapshot_running();
  const std::string none =
      " No audit history. Actions get recorded once devices use sessions. Toggle it under Config.";
  const std::string off = " Audit logging is turned off in Config. New actions will not be recorded.";
  Buffer f = draw_manager(focused(s, GroupKind::kLogs), 120, 30);
  EXPECT_TRUE(frame_has(f, "│" + none));
  EXPECT_EQ(frame_style(f, none), look::kDim);
  EXPECT_FALSE(frame_has(f, off));
  EXPECT_TRUE(frame_has(f, "› View logs"));

  s.config->audit = false;
  s.audit_days = std::vector<std::string>{"2026-01-02"};
  f = draw_manager(focused(s, GroupKind::kLogs), 120, 30);
  EXPECT_FALSE(frame_has(f, none));
  EXPECT_TRUE(frame_has(f, "│" + off));
  EXPECT_EQ(frame_style(f, off), look::kBad);
  EXPECT_TRUE(frame_has(f, "  Audit trail · 2026-01-02      latest"));

  // Daemon down: no days known, no notice; only the log viewer.
  f = draw_manager(focused(test::manager_snapshot_stopped(), GroupKind::kLogs), 120, 30);
  EXPECT_FALSE(frame_has(f, "No audit history"));
  EXPECT_FALSE(frame_has(f, "Audit trail"));
}

TEST(ManagerConfig, SettingsLocksAndEntries) {
  Buffer f = draw_manager(focused(test::manager_snapshot_stopped(), GroupKind::kConfig), 100, 30);
  EXPECT_TRUE(frame_has(f, "││ Not running — start it to see its settings."));
  EXPECT_EQ(frame_style(f, " Not running — "), look::kDim);
  EXPECT_FALSE(frame_has(f, "ACTION"));

  ManagerSnapshot s = test::manager_snapshot_running();
  s.config->hostLabel = "Studio";
  f = draw_manager(focused(s, GroupKind::kConfig), 100, 30);
  EXPECT_TRUE(frame_has(f, "││ Host label      Studio "));
  EXPECT_TRUE(frame_has(f, "││ Audit log       on "));
  EXPECT_TRUE(frame_has(f, "││ Folders         Any folder — this computer sets no limit "));
  EXPECT_EQ(frame_style(f, "Any folder"), look::kDim);
  EXPECT_TRUE(frame_has(f, "││ Folders this computer allows are read-only here, as in the app."));
  EXPECT_FALSE(frame_has(f, "set by your administrator"));
  EXPECT_TRUE(frame_has(f, "Turn audit log off"));

  s.config->hostLabel.reset();
  s.config->locked = {"audit"};
  s.config->allowedRoots = {"/home/u/a", "/srv/b"};
  f = draw_manager(focused(s, GroupKind::kConfig), 100, 30);
  const auto rows = frame_rows(f);
  EXPECT_TRUE(frame_has(f, "││ Host label      (default hostname) "));
  EXPECT_TRUE(frame_has(f, "││ Audit log       on · set by your administrator "));
  EXPECT_NE(rows[4].find("││ Folders         /home/u/a "), std::string::npos) << rows[4];
  EXPECT_NE(rows[5].find("││                 /srv/b "), std::string::npos) << rows[5];
  EXPECT_TRUE(frame_has(f, "││ Some settings are set by your administrator and cannot be changed here."));
  EXPECT_EQ(frame_style(f, " Some settings"), look::kBad);
  EXPECT_TRUE(frame_has(f, "Change host label"));
  EXPECT_FALSE(frame_has(f, "Turn audit log"));
}

TEST(ManagerCloud, AccountAndEntries) {
  ManagerSnapshot s = test::manager_snapshot_stopped();
  Buffer f = draw_manager(focused(s, GroupKind::kCloud), 100, 30);
  EXPECT_TRUE(frame_has(f, "││ Account         not signed in — sign in to reach it from anywhere"));
  EXPECT_EQ(frame_style(f, "not signed in —"), look::kDim);
  EXPECT_TRUE(frame_has(f, "› Sign in "));
  EXPECT_FALSE(frame_has(f, "Sign out"));
  s.signed_in = true;
  f = draw_manager(focused(s, GroupKind::kCloud, 1), 100, 30);
  EXPECT_TRUE(frame_has(f, "││ Account         signed in "));
  EXPECT_EQ(frame_style(f, "signed in "), look::kGood);
  EXPECT_TRUE(frame_has(f, "│  Sign out "));
  EXPECT_TRUE(frame_has(f, "│› Show cloud status "));
}

TEST(ManagerMenuGroups, NarrowActionsAreTwoLinesHigh) {
  const App app = focused(test::manager_snapshot_stopped(), GroupKind::kSupport, 2);
  const Buffer f = draw_manager(app, 50, 30);
  const auto rows = frame_rows(f);
  // No information lines in Support: one empty line, then the table.
  EXPECT_EQ(rows[3], "│" + std::string(48, ' ') + "│");
  EXPECT_EQ(rows[4], "│  ACTION" + std::string(40, ' ') + "│");
  EXPECT_EQ(rows[5], "│  Check this computer" + std::string(27, ' ') + "│");
  EXPECT_EQ(rows[6], "│  Find what is wrong and how to fix it          │");
  EXPECT_EQ(frame_style(f, "Find what is wrong"), look::kDim);
  // Cut at the table's width less two.
  EXPECT_EQ(rows[9], "│› Report a problem                              │");
  EXPECT_EQ(rows[10], "│  " + fit_width("Send a support case: what you write, plus the app version and OS", 46) + "│");
  EXPECT_EQ(frame_style(f, "Report a problem"), kSelected);
  EXPECT_EQ(frame_style(f, "Send a support"), kSelected);
}

}  // namespace
}  // namespace quarlo::cli::tui
