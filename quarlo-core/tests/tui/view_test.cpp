// The manager's main screen drawn into an in-memory surface: the frame of a
// stopped daemon, the minimum size, the side menu against the tab row, the
// tab row's forms, the header giving way on narrow screens, and the status
// line.
#include "tui/view.h"

#include <gtest/gtest.h>

#include "lib/version.h"
#include "support/manager_frames.h"
#include "tui/drawing.h"

namespace quarlo::cli::tui {
namespace {

using test::draw_manager;
using test::frame_has;
using test::frame_rows;
using test::frame_style;
using namespace std::chrono_literals;

const MonoTime kT0 = MonoTime{} + 1000s;

std::size_t non_blank_rows(const Buffer& frame) {
  std::size_t n = 0;
  for (const auto& r : frame_rows(frame)) n += !r.empty();
  return n;
}

TEST(ManagerView, StoppedDaemonAt100x30) {
  const App app = new_app(test::manager_snapshot_stopped());
  const Buffer f = draw_manager(app, 100, 30);
  const auto rows = frame_rows(f);

  // Header.
  EXPECT_TRUE(rows[0].starts_with(std::string(" Quarlo ") + kVersion + "  testbox")) << rows[0];
  EXPECT_TRUE(f.row_text(0).ends_with("○ Not running · Same network · Not signed in ")) << rows[0];
  EXPECT_EQ(frame_style(f, " Quarlo "), look::kKey);
  EXPECT_EQ(frame_style(f, kVersion), look::kDim);
  EXPECT_EQ(frame_style(f, "○ Not running"), look::kBad);
  EXPECT_EQ(frame_style(f, " · Same network"), look::kDim);

  // The side menu, the focused group first.
  EXPECT_TRUE(rows[1].starts_with("╭ Menu ──")) << rows[1];
  EXPECT_EQ(frame_style(f, " Menu "), look::kBold);
  EXPECT_EQ(frame_style(f, "╭ Menu"), look::kDim);
  const char* menu[] = {"› Dashboard", "  Access", "  Sessions", "  Logs", "  Config", "  Support", "  Cloud"};
  for (std::size_t i = 0; i < 7; ++i)
    EXPECT_TRUE(rows[2 + i].starts_with(std::string("│") + menu[i])) << rows[2 + i];
  EXPECT_EQ(frame_style(f, "› Dashboard"), look::kKey);
  EXPECT_EQ(frame_style(f, "Access"), Style{});
  EXPECT_EQ(test::frame_find(f, "› Dashboard")->first, 1);

  // The Dashboard panel.
  EXPECT_EQ(test::frame_find(f, " Dashboard "), (std::pair<std::uint16_t, std::uint16_t>{15, 1}));
  const std::vector<std::string> info = {"Quarlo          not running",
                                         "Version         " + std::string(kVersion),
                                         "Computer        testbox",
                                         "Phones          0",
                                         "Remote access   off — same network only",
                                         "Sessions        0"};
  for (std::size_t i = 0; i < info.size(); ++i)
    EXPECT_NE(rows[2 + i].find("││ " + info[i]), std::string::npos) << rows[2 + i];
  EXPECT_EQ(frame_style(f, "not running"), look::kDim);
  EXPECT_EQ(frame_style(f, "Phones"), look::kDim);
  EXPECT_EQ(frame_style(f, "off — same network only"), look::kDim);
  // One empty line, then the actions.
  const auto panel_at = rows[8].find("││");
  ASSERT_NE(panel_at, std::string::npos) << rows[8];
  EXPECT_EQ(rows[8].find_first_not_of("│ ", panel_at), std::string::npos) << rows[8];
  EXPECT_TRUE(rows[9].ends_with("│")) << rows[9];
  EXPECT_NE(rows[9].find("ACTION"), std::string::npos) << rows[9];
  EXPECT_EQ(frame_style(f, "ACTION"), look::kDim.with_bold());
  EXPECT_NE(rows[10].find("│› Show full status              Everything about this computer"),
            std::string::npos)
      << rows[10];
  EXPECT_EQ(frame_style(f, "› Show full status"), look::kCyan.with_reversed());
  EXPECT_NE(rows[11].find("│  Turn on remote access         Reach this computer from anywhere"),
            std::string::npos)
      << rows[11];
  EXPECT_EQ(frame_style(f, "Reach this computer from anywhere"), look::kDim);
  EXPECT_TRUE(rows[27].starts_with("╰")) << rows[27];

  // No status, then the help bar.
  EXPECT_EQ(rows[28], "");
  EXPECT_EQ(rows[29], " ↑↓ move  Tab group  Enter run  ? help  q quit");
  EXPECT_EQ(frame_style(f, "↑↓"), look::kKey);
  EXPECT_EQ(frame_style(f, " move  "), look::kDim);
}

TEST(ManagerView, TooSmallAsksForMoreRoom) {
  const App app = new_app(test::manager_snapshot_stopped());
  const struct {
    std::uint16_t w, h;
  } sizes[] = {{39, 30}, {100, 11}, {39, 11}};
  for (const auto& s : sizes) {
    const Buffer f = draw_manager(app, s.w, s.h);
    const auto rows = frame_rows(f);
    EXPECT_EQ(non_blank_rows(f), 2u) << s.w << "x" << s.h;
    const std::size_t top = (s.h - 2u) / 2u;
    EXPECT_NE(rows[top].find("Make the window bigger"), std::string::npos) << s.w << "x" << s.h;
    // 39 columns cut the 40-character line at its end.
    const std::string second = "(at least 40 × 12) — or press q to quit";
    EXPECT_NE(rows[top + 1].find(second), std::string::npos) << s.w << "x" << s.h;
    EXPECT_EQ(frame_style(f, second), look::kDim);
    if (s.w >= 40) {
      EXPECT_TRUE(rows[top + 1].ends_with(second + ".")) << rows[top + 1];
    }
    EXPECT_EQ(frame_style(f, "Make"), Style{});
    // Centred: as many blanks before as after, give or take one.
    const std::size_t before = rows[top].find('M');
    const std::size_t after = s.w - before - std::string("Make the window bigger").size();
    EXPECT_LE(after - before, 1u) << s.w;
  }
  // An overlay is not drawn either.
  App with_help = app;
  with_help.overlay = overlay::Help{};
  EXPECT_EQ(non_blank_rows(draw_manager(with_help, 39, 30)), 2u);

  const Buffer fits = draw_manager(app, 40, 12);
  const auto rows = frame_rows(fits);
  EXPECT_TRUE(rows[0].starts_with(" Quarlo ")) << rows[0];
  EXPECT_FALSE(frame_has(fits, "Make the window bigger"));
  EXPECT_TRUE(rows[11].starts_with(" Tab group")) << rows[11];
}

TEST(ManagerView, SideMenuFromSeventyColumnsTabRowBelow) {
  App app = new_app(test::manager_snapshot_stopped());
  const Buffer narrow = draw_manager(app, 69, 30);
  const auto n = frame_rows(narrow);
  EXPECT_EQ(n[1], "  Dashboard  Access  Sessions  Logs  Config  Support  Cloud");
  EXPECT_FALSE(frame_has(narrow, " Menu "));
  EXPECT_TRUE(n[2].starts_with("╭ Dashboard ─")) << n[2];
  EXPECT_TRUE(n[29].starts_with(" ")) << n[29];

  const Buffer wide = draw_manager(app, 70, 30);
  const auto w = frame_rows(wide);
  EXPECT_TRUE(w[1].starts_with("╭ Menu ──")) << w[1];
  EXPECT_FALSE(frame_has(wide, "  Access  Sessions"));
  // The focused group follows in both.
  app.focus = 3;
  EXPECT_EQ(frame_style(draw_manager(app, 70, 30), "› Logs"), look::kKey);
  EXPECT_EQ(frame_style(draw_manager(app, 69, 30), " Logs "), look::kKey.with_reversed());
}

TEST(ManagerView, TabRowWholeCompactOrAWindow) {
  App app = new_app(test::manager_snapshot_stopped());
  Line whole = tab_row(app, 60);
  EXPECT_EQ(whole.plain(), "  Dashboard  Access  Sessions  Logs  Config  Support  Cloud ");
  ASSERT_GE(whole.spans.size(), 3u);
  EXPECT_EQ(whole.spans[0].style, Style{});
  EXPECT_EQ(whole.spans[1].text, " Dashboard ");
  EXPECT_EQ(whole.spans[1].style, look::kKey.with_reversed());
  EXPECT_EQ(whole.spans[2].style, look::kDim);

  EXPECT_EQ(tab_row(app, 59).plain(), "Dashboard Access Sessions Logs Config Support Cloud");
  const struct {
    std::size_t focus, width;
    const char* want;
  } windows[] = {
      {0, 30, "Dashboard Access Sessions ›"},
      {2, 30, "‹ Sessions Logs Config ›"},
      {3, 30, "‹ Logs Config Support Cloud"},
      {6, 30, "‹ Logs Config Support Cloud"},
      {3, 40, "‹ Sessions Logs Config Support Cloud"},
      {0, 8, "Dashboard ›"},  // the focused title shows whatever the width
  };
  for (const auto& c : windows) {
    app.focus = c.focus;
    const Line line = tab_row(app, c.width);
    EXPECT_EQ(line.plain(), c.want) << c.focus << " at " << c.width;
    if (c.width >= 30) {
      EXPECT_LE(line.width(), c.width);
    }
  }
  app.focus = 2;
  const Line window = tab_row(app, 30);
  EXPECT_EQ(window.spans.front().style, Style{});  // "‹ "
  EXPECT_EQ(window.spans.back().style, look::kDim);  // " ›"
  bool focused = false;
  for (const auto& s : window.spans)
    if (s.text == "Sessions") focused = s.style == look::kKey.with_reversed();
  EXPECT_TRUE(focused);

  const std::vector<std::string_view> titles{"Dashboard", "Access", "Sessions", "Logs",
                                             "Config", "Support", "Cloud"};
  EXPECT_EQ(tab_window_width(titles, 0, 7), 51u);
  EXPECT_EQ(tab_window_width(titles, 2, 4), 17u);
  EXPECT_EQ(tab_window_width(titles, 0, 1), 11u);
  EXPECT_EQ(tab_window_width(titles, 6, 7), 7u);

  // Drawn on a 40-column screen.
  app.focus = 3;
  EXPECT_EQ(frame_rows(draw_manager(app, 40, 20))[1], "‹ Sessions Logs Config Support Cloud");
}

TEST(ManagerView, HeaderGivesWayFromTheHostLabelToTheDot) {
  ManagerSnapshot s = test::manager_snapshot_stopped();
  s.host_label = "a-very-long-host-label-for-this-computer";
  const App app = new_app(s);
  const std::size_t left1 = header_left(app, 1).width();
  const std::size_t left0 = header_left(app, 0).width();
  auto right = [&](int d) { return header_right(false, "Same network", "Not signed in", d).width(); };
  EXPECT_EQ(header_right(false, "Same network", "Not signed in", 2).plain(),
            "○ Not running · Same network · Not signed in ");
  EXPECT_EQ(header_right(true, "Same network + anywhere", "Signed in", 1).plain(),
            "● Running · Signed in ");
  EXPECT_EQ(header_right(true, "x", "Signed in", 0).plain(), "● Signed in ");

  const struct {
    std::size_t width;
    bool label, reach, word;
  } cases[] = {
      {left1 + right(2) + 1, true, true, true},
      {left1 + right(2), false, true, true},
      {left0 + right(2), false, false, true},
      {left0 + right(1), false, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.width, 40u);
    const Buffer f = draw_manager(app, static_cast<std::uint16_t>(c.width), 20);
    const std::string row = f.row_text(0);
    EXPECT_EQ(row.find("a-very-long") != std::string::npos, c.label) << c.width << ": " << row;
    EXPECT_EQ(row.find("Same network") != std::string::npos, c.reach) << c.width << ": " << row;
    EXPECT_EQ(row.find("Not running") != std::string::npos, c.word) << c.width << ": " << row;
    EXPECT_TRUE(row.ends_with("○ Not signed in ") || row.ends_with("· Not signed in ")) << row;
    EXPECT_EQ(frame_style(f, "○"), look::kBad);
  }

  ManagerSnapshot on = s;
  on.running = true;
  on.remote_on = true;
  on.signed_in = true;
  on.remote_connected = true;
  EXPECT_TRUE(draw_manager(new_app(on), 160, 20).row_text(0).ends_with(
      "● Running · Same network + anywhere · Signed in "));
  on.remote_connected = false;
  const App connecting = new_app(on);
  EXPECT_TRUE(draw_manager(connecting, 160, 20).row_text(0).ends_with(
      "● Running · Same network · remote access connecting · Signed in "));
  EXPECT_EQ(frame_style(draw_manager(connecting, 160, 20), "●"), look::kGood);
}

TEST(ManagerView, StatusLineAndFilterLine) {
  App app = new_app(test::manager_snapshot_running());
  set_status(app, "Saved.", true, kT0);
  Buffer f = draw_manager(app, 100, 30);
  EXPECT_EQ(frame_rows(f)[28], " ✓ Saved.");
  EXPECT_EQ(frame_style(f, " ✓ "), look::kGood.with_bold());
  EXPECT_EQ(frame_style(f, "Saved."), Style{});

  set_status(app, "That wasn't accepted.", false, kT0);
  f = draw_manager(app, 100, 30);
  EXPECT_EQ(frame_rows(f)[28], " ✗ That wasn't accepted.");
  EXPECT_EQ(frame_style(f, " ✗ "), look::kBad.with_bold());

  // Typing a filter shows it in place of the status.
  app.focus = 1;
  app.filter = "zz";
  app.filter_editing = true;
  f = draw_manager(app, 100, 30);
  EXPECT_EQ(frame_rows(f)[28], " Filter › zz▏");
  EXPECT_EQ(frame_style(f, " Filter › "), look::kCyan);
  EXPECT_EQ(frame_style(f, "zz▏"), Style{});
  EXPECT_EQ(frame_style(f, "▏"), look::kCyan);
  EXPECT_EQ(frame_rows(f)[29], " Enter keep filter  Esc clear");
}

TEST(ManagerView, ListBoxTitleNamesTheFilter) {
  App app = new_app(test::manager_snapshot_running());
  EXPECT_EQ(list_box_title("Devices", 3, app), "Devices (3)");
  app.filter_editing = true;
  EXPECT_EQ(list_box_title("Devices", 3, app), "Devices (3) · filter: ");
  app.filter_editing = false;
  app.filter = "zz";
  EXPECT_EQ(list_box_title("Sessions", 0, app), "Sessions (0) · filter: zz");
}

}  // namespace
}  // namespace quarlo::cli::tui
