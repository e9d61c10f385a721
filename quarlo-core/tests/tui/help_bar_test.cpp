// The manager's help bar: the keys of each state, all of them when a wide
// line holds them, and the narrow rule that keeps a group's own keys and
// "?" before the arrows and "q".
#include "tui/help_bar.h"

#include <gtest/gtest.h>

#include "support/manager_frames.h"
#include "tui/drawing.h"

namespace quarlo::cli::tui {
namespace {

using namespace std::chrono_literals;

std::string bar(const App& app, std::size_t width) {
  std::string text = help_bar_line(help_bar_items(help_items(app), width, width)).plain();
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

App in_group(GroupKind group, ManagerSnapshot s = test::manager_snapshot_running()) {
  App app = new_app(std::move(s));
  app.focus = static_cast<std::size_t>(group);
  return app;
}

TEST(ManagerHelpBar, MainScreenAtWideAndNarrowWidths) {
  ManagerSnapshot locked = test::manager_snapshot_running();
  locked.lockouts = {{3, 120}};
  ManagerSnapshot days = test::manager_snapshot_running();
  days.audit_days = std::vector<std::string>{"2026-01-02"};
  App logs_day = in_group(GroupKind::kLogs, days);
  logs_day.selection = 1;
  App editing = in_group(GroupKind::kAccess);
  editing.filter_editing = true;

  const struct {
    const char* name;
    App app;
    std::size_t width;
    const char* want;
  } cases[] = {
      {"Access wide", in_group(GroupKind::kAccess), 120,
       " ↑↓ move  Tab group  Enter edit  p pair  r rename  b block  d remove  / filter  ? help  q quit"},
      {"Access narrow", in_group(GroupKind::kAccess), 60,
       " Tab group  Enter edit  p pair  r rename  ? help"},
      {"Access lockouts wide", in_group(GroupKind::kAccess, locked), 120,
       " ↑↓ move  Tab group  Enter edit  p pair  u clear lockout  / filter  ? help  q quit"},
      {"Access lockouts narrow", in_group(GroupKind::kAccess, locked), 60,
       " Tab group  Enter edit  p pair  u clear lockout  ? help"},
      {"Sessions wide", in_group(GroupKind::kSessions), 120,
       " ↑↓ move  Tab group  Enter open  n new  r rename  d end  / filter  ? help  q quit"},
      {"Sessions narrow", in_group(GroupKind::kSessions), 69,
       " Tab group  Enter open  n new  r rename  ? help"},
      {"Dashboard wide", in_group(GroupKind::kDashboard), 100,
       " ↑↓ move  Tab group  Enter run  ? help  q quit"},
      // The arrows come after the group's keys, "q" never.
      {"Dashboard narrow", in_group(GroupKind::kDashboard), 60, " Tab group  Enter run  ↑↓ move  ? help"},
      {"audit day", logs_day, 120, " ↑↓ move  Tab group  Enter run  d delete day  ? help  q quit"},
      {"View logs has no sub-action", in_group(GroupKind::kLogs, days), 120,
       " ↑↓ move  Tab group  Enter run  ? help  q quit"},
      {"filter editing", editing, 120, " Enter keep filter  Esc clear"},
  };
  for (const auto& c : cases) EXPECT_EQ(bar(c.app, c.width), c.want) << c.name;
}

TEST(ManagerHelpBar, WideNeedsTheItemsToFitTheLine) {
  const std::vector<HelpItem> items{{"↑↓", "move"}, {"Tab", "group"}, {"Enter", "edit"},
                                    {"p", "pair"},  {"?", "help"},    {"q", "quit"}};
  // 9 + 11 + 12 + 8 + 8 + 8 = 56 columns of items.
  EXPECT_EQ(help_bar_items(items, 80, 57).size(), 6u);
  // Not less than the line: the narrow rule, whatever the terminal.
  const auto at56 = help_bar_items(items, 80, 56);
  EXPECT_EQ(at56, (std::vector<HelpItem>{{"Tab", "group"}, {"Enter", "edit"}, {"p", "pair"},
                                         {"↑↓", "move"}, {"?", "help"}}));
  // A candidate that does not fit is skipped, a later smaller one taken;
  // on a wide terminal there is no cap of four.
  const std::vector<HelpItem> many{{"a", std::string(30, 'a')}, {"b", "b"}, {"c", "c"}, {"d", "d"},
                                   {"e", "e"}, {"f", "f"}, {"?", "help"}};
  EXPECT_EQ(help_bar_items(many, 80, 35),
            (std::vector<HelpItem>{{"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}, {"f", "f"},
                                   {"?", "help"}}));
  EXPECT_EQ(help_bar_items(many, 60, 35),
            (std::vector<HelpItem>{{"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}, {"?", "help"}}));
  // Without "?" the budget is the line less one and nothing is capped.
  const std::vector<HelpItem> folders{{"a", "add"}, {"d", "remove"}, {"x", "no limit"}, {"Esc", "back"},
                                      {"q", "quit"}};
  EXPECT_EQ(help_bar_items(folders, 50, 50),
            (std::vector<HelpItem>{{"a", "add"}, {"d", "remove"}, {"x", "no limit"}, {"Esc", "back"}}));
  EXPECT_EQ(help_bar_items(folders, 50, 28),
            (std::vector<HelpItem>{{"a", "add"}, {"d", "remove"}, {"Esc", "back"}}));
}

TEST(ManagerHelpBar, OverlaysHaveTheirOwnKeys) {
  const MonoTime t0 = MonoTime{} + 5s;
  OutputLog running = new_output_log("Check this computer", t0);
  OutputLog done = running;
  done.running = false;
  OutputLog logs = done;
  logs.viewer = viewer::Logs{};
  OutputLog filtered_audit = done;
  filtered_audit.viewer = viewer::Audit{"2026-01-02", "rm", std::nullopt, std::nullopt};
  OutputLog plain_audit = done;
  plain_audit.viewer = viewer_spec_for_day("2026-01-02");

  const struct {
    Overlay overlay;
    const char* want;
  } cases[] = {
      {overlay::Help{}, " any key close"},
      {overlay::Confirm{"Sure?", action::Quit{}}, " y yes  n no"},
      {overlay::TextInput{purpose::NewSessionName{}, "Name", ""}, " Enter save  Esc cancel"},
      {overlay::AccessLevel{"id", 0, false}, " ↑↓ choose  Enter save  Esc cancel"},
      {overlay::Permissions{"id", 0}, " ↑↓ move  Space change  Esc close"},
      {overlay::Folders{"id", 0}, " a add  d remove  x no limit  Esc back"},
      {overlay::AllowList{}, " Space tick  Enter save  Esc back"},
      {overlay::NewSessionDevices{}, " Space tick  Enter start  Esc cancel"},
      {PairPanel{}, " p new code  Esc close"},
      {running, " ↑↓ scroll  Esc stop"},
      {done, " ↑↓ scroll  Enter close"},
      {logs, " ↑↓ scroll  l level  / search  Enter close"},
      {plain_audit, " ↑↓ scroll  a action  s session  / search  Enter close"},
      {filtered_audit, " ↑↓ scroll  a action  s session  / search  x clear filters  Enter close"},
      {overlay::Chooser{{}, 0, ViewerFilter::kLevel, done}, " ↑↓ choose  Enter show  Esc back"},
  };
  for (const auto& c : cases) {
    App app = in_group(GroupKind::kAccess);
    app.overlay = c.overlay;
    EXPECT_EQ(bar(app, 120), c.want) << c.want;
  }
}

TEST(ManagerHelpBar, DrawnOnTheLastRow) {
  const App app = in_group(GroupKind::kAccess);
  const Buffer f = test::draw_manager(app, 60, 20);
  EXPECT_EQ(test::frame_rows(f)[19], " Tab group  Enter edit  p pair  r rename  ? help");
  EXPECT_EQ(test::frame_style(f, "Tab"), look::kKey);
  EXPECT_EQ(test::frame_style(f, " group  "), look::kDim);
  const Buffer wide = test::draw_manager(app, 120, 20);
  EXPECT_TRUE(test::frame_rows(wide)[19].ends_with("? help  q quit"));
}

}  // namespace
}  // namespace quarlo::cli::tui
