// The output log of a child run and the pairing panel, drawn into an
// in-memory surface: golden frames, the log's badge through the run's life
// and its scrolling, and the panel's countdown, texts, three layouts and a
// QR code read back from the cells by an independent decoder.
#include <gtest/gtest.h>

#include "lib/utf8.h"
#include "support/manager_frames.h"
#include "support/qr_picture.h"
#include "tui/dialogs.h"
#include "tui/drawing.h"
#include "tui/fitting.h"
#include "tui/qr.h"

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
using Pos = std::pair<std::uint16_t, std::uint16_t>;

const MonoTime kT0 = MonoTime{} + 1000s;

// A 40-byte payload: a version 3 code, 29 modules and the border, S = 33.
const std::string kPayload = "quarlo-pair:v1:K7QF-M2XD-9WPL-4HRT-ZC:ab";
const std::string kCode = "K7QF-M2XD-9WPL-4HRT-ZC";
const std::string kUrl = "ws://192.168.1.10:38787/ws";

App phones_app() {
  ManagerSnapshot s = test::manager_snapshot_running();
  s.version = "1.2.3";
  s.devices = {test::manager_device("d1a2b3c4e5f6a7b8", "Kitchen", "view")};
  return new_app(std::move(s));
}

PairPanel pair_panel() {
  PairPanel p;
  p.qr_text = kPayload;
  p.url = kUrl;
  p.code = kCode;
  p.known_ids = {"d1a2b3c4e5f6a7b8"};
  p.opened = kT0;
  return p;
}

OutputLog log_of(std::size_t lines, MonoTime started = kT0) {
  OutputLog log = new_output_log("Check this computer", started);
  for (std::size_t i = 1; i <= lines; ++i) output_log_push(log, "line " + std::to_string(i) + "\n");
  return log;
}

// The cells holding the QR code: "▀" in the palette's black or white.
struct QrCellsFound {
  Rect where;
  test::QrCells cells;
};
std::optional<QrCellsFound> qr_cells(const Buffer& f) {
  std::optional<Rect> where;
  for (std::uint16_t y = 0; y < f.height(); ++y)
    for (std::uint16_t x = 0; x < f.width(); ++x) {
      const Cell& c = f.at(x, y);
      if (c.style.fg.kind != Color::Kind::kPalette) continue;
      if (!where) where = Rect{x, y, 1, 1};
      where->width =
          std::max<std::uint16_t>(where->width, static_cast<std::uint16_t>(x - where->x + 1));
      where->height = static_cast<std::uint16_t>(y - where->y + 1);
    }
  if (!where) return std::nullopt;
  QrCellsFound out{*where, {}};
  for (std::uint16_t y = where->y; y < where->bottom(); ++y) {
    out.cells.emplace_back();
    for (std::uint16_t x = where->x; x < where->right(); ++x) {
      const Cell& c = f.at(x, y);
      EXPECT_EQ(c.symbol(), "▀") << x << "," << y;
      EXPECT_EQ(c.style.bg.kind, Color::Kind::kPalette) << x << "," << y;
      for (const Color& colour : {c.style.fg, c.style.bg})
        EXPECT_TRUE(colour.index == kQrDarkColour || colour.index == kQrLightColour)
            << x << "," << y;
      out.cells.back().push_back(
          {c.style.fg.index == kQrDarkColour, c.style.bg.index == kQrDarkColour});
    }
  }
  return out;
}

TEST(ManagerPanels, GoldenFrames) {
  OutputLog running = log_of(3);
  output_log_push(
      running, "A line long enough to be broken at its spaces on a narrow screen, twice over.\n");
  OutputLog scrolled = log_of(40);
  scrolled.running = false;
  scrolled.exit_ok = true;
  scrolled.scroll_back = 12;
  PairPanel refused = pair_panel();
  refused.qr_text = std::string(3000, 'x');
  const struct {
    const char* name;
    App app;
    std::uint16_t w, h;
    MonoTime now;
  } cases[] = {
      {"output_log_running@80x24", with_overlay(phones_app(), running), 80, 24, kT0 + 2350ms},
      {"output_log_running@40x12", with_overlay(phones_app(), running), 40, 12, kT0 + 2350ms},
      {"output_log_scrolled@120x40", with_overlay(phones_app(), scrolled), 120, 40, kT0 + 9s},
      {"pair@120x40", with_overlay(phones_app(), pair_panel()), 120, 40, kT0 + 1s},
      {"pair@60x40", with_overlay(phones_app(), pair_panel()), 60, 40, kT0 + 1s},
      {"pair@40x20", with_overlay(phones_app(), pair_panel()), 40, 20, kT0 + 1s},
      {"pair_refused@80x24", with_overlay(phones_app(), refused), 80, 24, kT0 + 1s},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(test::matches_golden_frame(draw_manager(c.app, c.w, c.h, c.now), c.name));
}

TEST(ManagerPanels, OutputLogBadgeThroughTheRun) {
  App app = with_overlay(phones_app(), log_of(3));
  Buffer f = draw_manager(app, 100, 30, kT0);
  EXPECT_TRUE(frame_has(f, "╭ Check this computer ─"));
  EXPECT_EQ(frame_style(f, " Check this computer "), look::kBold);
  // The badge at the right of the top border, in the border's colour.
  EXPECT_TRUE(f.row_text(1).ends_with("─ ⠋ Working… 0s ╮")) << f.row_text(1);
  EXPECT_EQ(frame_style(f, " ⠋ Working… 0s "), look::kCyan.with_bold());
  EXPECT_EQ(frame_style(f, "╭ Check"), look::kCyan);
  EXPECT_TRUE(frame_has(draw_manager(app, 100, 30, kT0 + 100ms), " ⠙ Working… 0s "));
  EXPECT_TRUE(frame_has(draw_manager(app, 100, 30, kT0 + 999ms), " ⠏ Working… 0s "));
  EXPECT_TRUE(frame_has(draw_manager(app, 100, 30, kT0 + 1000ms), " ⠋ Working… 1s "));
  EXPECT_TRUE(frame_has(draw_manager(app, 100, 30, kT0 + 75s + 250ms), " ⠹ Working… 75s "));
  // A clock behind the start counts as the start.
  EXPECT_TRUE(frame_has(draw_manager(app, 100, 30, kT0 - 5s), " ⠋ Working… 0s "));

  auto& log = std::get<overlay::OutputLog>(*app.overlay);
  log.stopping = true;
  f = draw_manager(app, 100, 30, kT0 + 3s);
  EXPECT_TRUE(f.row_text(1).ends_with("─ Stopping… ╮")) << f.row_text(1);
  EXPECT_EQ(frame_style(f, " Stopping… "), look::kCyan.with_bold());

  log.running = false;
  log.exit_ok = true;
  f = draw_manager(app, 100, 30, kT0 + 3s);
  EXPECT_TRUE(f.row_text(1).ends_with("─ ✓ Done ╮")) << f.row_text(1);
  EXPECT_EQ(frame_style(f, " ✓ Done "), look::kGood.with_bold());
  EXPECT_EQ(frame_style(f, "╭ Check"), look::kGood);
  EXPECT_EQ(f.at(99, 27).style, look::kGood);  // the bottom right corner

  log.exit_ok = false;
  f = draw_manager(app, 100, 30, kT0 + 3s);
  EXPECT_TRUE(f.row_text(1).ends_with("─ ✗ Did not finish ╮")) << f.row_text(1);
  EXPECT_EQ(frame_style(f, " ✗ Did not finish "), look::kBad.with_bold());
  EXPECT_EQ(frame_style(f, "╭ Check"), look::kBad);
  log.exit_ok.reset();  // never told how it ended: not a success
  EXPECT_TRUE(frame_has(draw_manager(app, 100, 30, kT0), " ✗ Did not finish "));

  // A title too long for the border gives way to the badge.
  log.title = std::string(200, 'T');
  log.exit_ok = true;
  f = draw_manager(app, 100, 30, kT0);
  EXPECT_TRUE(f.row_text(1).ends_with("TT ✓ Done ╮")) << f.row_text(1);
}

TEST(ManagerPanels, OutputLogRowsAndScrolling) {
  // Content 86 × 27 at 100 × 30: 25 rows of 83 columns.
  OutputLog log = log_of(3);
  App app = with_overlay(phones_app(), log);
  Buffer f = draw_manager(app, 100, 30, kT0);
  auto rows = frame_rows(f);
  EXPECT_NE(rows[2].find("│ line 1"), std::string::npos) << rows[2];
  EXPECT_NE(rows[4].find("│ line 3"), std::string::npos) << rows[4];
  EXPECT_FALSE(frame_has(f, "more"));
  // Scrolled to the top, a short log still fills from the top.
  std::get<overlay::OutputLog>(*app.overlay).scroll_back = 3;
  EXPECT_EQ(frame_rows(draw_manager(app, 100, 30, kT0)), rows);

  // A long line breaks at spaces within 83 columns, the pieces in order.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  log = new_output_log("Logs", kT0);
  output_log_push(log, words + "\n");
  f = draw_manager(with_overlay(phones_app(), log), 100, 30, kT0);
  const auto pieces = wrap_at_spaces(words, 83);
  ASSERT_GT(pieces.size(), 2u);
  rows = frame_rows(f);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    EXPECT_NE(rows[2 + i].find("│ " + pieces[i]), std::string::npos) << rows[2 + i];

  // 60 lines scrolled back 12: lines 24 to 48 shown, 12 below.
  log = log_of(60);
  log.scroll_back = 12;
  f = draw_manager(with_overlay(phones_app(), log), 100, 30, kT0);
  rows = frame_rows(f);
  EXPECT_NE(rows[2].find("│ line 24 "), std::string::npos) << rows[2];
  EXPECT_NE(rows[26].find("│ line 48 "), std::string::npos) << rows[26];
  EXPECT_TRUE(f.row_text(27).ends_with("─ ↓ 12 more ╯")) << f.row_text(27);
  EXPECT_EQ(frame_style(f, " ↓ 12 more "), look::kDim);
  // Following the end: no marker.
  log.scroll_back = 0;
  f = draw_manager(with_overlay(phones_app(), log), 100, 30, kT0);
  EXPECT_NE(frame_rows(f)[26].find("│ line 60 "), std::string::npos);
  EXPECT_FALSE(frame_has(f, "more"));
  // Near the top the lines below fill the window, and the count is of the
  // lines left below it.
  log.scroll_back = 58;
  f = draw_manager(with_overlay(phones_app(), log), 100, 30, kT0);
  rows = frame_rows(f);
  EXPECT_NE(rows[2].find("│ line 1 "), std::string::npos) << rows[2];
  EXPECT_NE(rows[26].find("│ line 25 "), std::string::npos) << rows[26];
  EXPECT_TRUE(frame_has(f, " ↓ 35 more "));
}

TEST(ManagerPanels, OutputLogCountsALineCutAtTheBottomAsBelow) {
  // Three rows inside: "a", then a line of two pieces shown in part.
  OutputLog log = new_output_log("Logs", kT0);
  output_log_push(log, "a\n" + std::string(40, 'b') + " " + std::string(40, 'c') + "\nd\ne\n");
  log.scroll_back = 4;  // at the top
  App app = with_overlay(phones_app(), log);
  // 40 × 12: content 40 × 8, 6 rows of 37 columns.
  const Buffer f = draw_manager(app, 40, 12, kT0);
  const auto rows = frame_rows(f);
  EXPECT_NE(rows[3].find("│ a "), std::string::npos) << rows[3];
  EXPECT_TRUE(frame_has(f, "│ " + std::string(37, 'b') + "│"));
  EXPECT_TRUE(frame_has(f, "│ bbb "));
}

TEST(ManagerPanels, PairPanelTextsAndStyles) {
  const App app = with_overlay(phones_app(), pair_panel());
  const Buffer f = draw_manager(app, 120, 40, kT0 + 1s);
  // The whole screen: no header, no help bar.
  EXPECT_FALSE(frame_has(f, "Quarlo 1.2.3"));
  EXPECT_FALSE(frame_has(f, "new code  Esc"));
  const Pos title = *frame_find(f, "Pair a phone");
  const struct {
    const char* text;
    std::uint16_t row;  // below the title
    Style style;
  } lines[] = {
      {"Pair a phone", 0, look::kKey},
      {"Open the Quarlo app on your phone and scan this code.", 2, look::kBold},
      {"Your phone must be on the same network as this computer.", 3, look::kDim},
      {"Code ", 5, look::kDim},
      {"works once, for 14:59", 6, look::kDim},
      {"ws://192.168.1.10:38787/ws", 7, look::kDim},
      {"Waiting for your phone… this closes by itself when it", 8, look::kDim},
      {"pairs.", 9, look::kDim},
      {"p new code   Esc close", 11, look::kBold},
  };
  for (const auto& l : lines) {
    EXPECT_EQ(frame_find(f, l.text),
              (Pos{title.first, static_cast<std::uint16_t>(title.second + l.row)}))
        << l.text;
    EXPECT_EQ(frame_style(f, l.text), l.style) << l.text;
  }
  EXPECT_TRUE(frame_has(f, "Code " + kCode));
  EXPECT_EQ(frame_style(f, kCode), look::kBold);
  EXPECT_EQ(frame_style(f, " new code   "), look::kDim);
  EXPECT_EQ(frame_style(f, "Esc close"), look::kBold);
  const Pos close = *frame_find(f, "Esc close");
  EXPECT_EQ(f.at(static_cast<std::uint16_t>(close.first + 3), close.second).style, look::kDim);
}

TEST(ManagerPanels, PairPanelCountdown) {
  const App app = with_overlay(phones_app(), pair_panel());
  const struct {
    std::chrono::milliseconds after;
    const char* text;
  } cases[] = {
      {0ms, "works once, for 15:00"},         {999ms, "works once, for 15:00"},
      {1s, "works once, for 14:59"},          {835s, "works once, for 1:05"},
      {840s, "works once, for 1:00"},         {850s, "works once, for 0:50"},
      {899s + 999ms, "works once, for 0:01"},
  };
  for (const auto& c : cases) {
    const Buffer f = draw_manager(app, 120, 40, kT0 + c.after);
    EXPECT_TRUE(frame_has(f, c.text)) << c.after.count() << "\n" << test::frame_text(f);
    EXPECT_EQ(frame_style(f, c.text), look::kDim);
  }
  for (auto after : {900s, 5000s}) {
    const Buffer f = draw_manager(app, 120, 40, kT0 + after);
    EXPECT_TRUE(frame_has(f, "expired — press p for a new code"));
    EXPECT_EQ(frame_style(f, "expired"), look::kBad);
    EXPECT_FALSE(frame_has(f, "works once"));
  }
  // A clock behind the opening counts as the opening.
  EXPECT_TRUE(frame_has(draw_manager(app, 120, 40, kT0 - 10s), "works once, for 15:00"));
}

TEST(ManagerPanels, PairPanelReachAndReconnectLines) {
  const struct {
    const char* url;
    bool wsl_nat, anywhere;
    const char* line;
  } reach[] = {
      {"wss://relay.example/t/abc", false, false,
       "Your phone can be on any network: it connects through Quarlo."},
      {"wss://relay.example/t/abc", true, true,
       "Your phone can be on any network: it connects through Quarlo."},
      {"ws://192.168.1.10:38787/ws", false, false,
       "Your phone must be on the same network as this computer."},
      {"ws://192.168.1.10:38787/ws", false, true,
       "From anywhere once remote access connects: press p in a moment. Until then, the same network only."},
      {"ws://172.20.1.2:38787/ws", true, true,
       "Windows hides this Linux from your network and remote access is still connecting: press p in a moment."},
      {"ws://172.20.1.2:38787/ws", true, false,
       "Windows hides this Linux from your network. Turn on remote access (see `quarlo doctor` for how) to pair "
       "from here."},
  };
  for (const auto& c : reach) {
    PairPanel p = pair_panel();
    p.url = c.url;
    p.wsl_nat = c.wsl_nat;
    p.reach_anywhere = c.anywhere;
    // 200 columns: the text 56 wide; joined back, the rows give the line.
    const Buffer f = draw_manager(with_overlay(phones_app(), p), 200, 40, kT0);
    const Pos open = *frame_find(f, "Open the Quarlo app");
    const std::uint16_t first = static_cast<std::uint16_t>(open.second + 1);
    const std::uint16_t code = frame_find(f, "Code ")->second;
    std::string joined;
    for (std::uint16_t y = first; y + 1 < code; ++y) {
      std::string row = frame_rows(f)[y].substr(frame_rows(f)[y].find_first_not_of(' '));
      const auto qr_end = row.rfind("▀");
      if (qr_end != std::string::npos) row = row.substr(qr_end + 3);
      row = row.substr(row.find_first_not_of(' '));
      joined += (joined.empty() ? "" : " ") + row;
    }
    EXPECT_EQ(joined, c.line);
    EXPECT_EQ(frame_style(f, std::string(c.line).substr(0, 12)), look::kDim) << c.line;
  }

  PairPanel p = pair_panel();
  p.reconnect_id = "d1a2b3c4e5f6a7b8";
  Buffer f = draw_manager(with_overlay(phones_app(), p), 120, 40, kT0);
  EXPECT_TRUE(frame_has(f, "Reconnect Kitchen"));
  EXPECT_EQ(frame_style(f, "Reconnect Kitchen"), look::kKey);
  EXPECT_TRUE(frame_has(f, "Scan it on that phone to reconnect it. Press Esc once"));
  EXPECT_TRUE(frame_has(f, "   it's back."));
  EXPECT_FALSE(frame_has(f, "Waiting for your phone"));
  p.reconnect_id = "gone";
  f = draw_manager(with_overlay(phones_app(), p), 120, 40, kT0);
  EXPECT_TRUE(frame_has(f, "Reconnect a phone"));
  EXPECT_TRUE(frame_has(f, "Scan it on that phone"));
  // An unnamed device is named by its id.
  App unnamed = phones_app();
  unnamed.snapshot.devices[0].label = "";
  p.reconnect_id = "d1a2b3c4e5f6a7b8";
  EXPECT_TRUE(
      frame_has(draw_manager(with_overlay(unnamed, p), 120, 40, kT0), "Reconnect device d1a2b3c4"));
}

TEST(ManagerPanels, PairPanelLayouts) {
  auto matrix = pairing_qr_matrix(kPayload);
  ASSERT_TRUE(matrix);
  ASSERT_EQ(kPayload.size(), 40u);
  ASSERT_EQ(matrix->size, 33u);
  const App app = with_overlay(phones_app(), pair_panel());

  // Side by side: [33 | 3 | 56] = 92 centred in 120; QR 17 rows centred in
  // 40, the 12 rows of text too.
  Buffer f = draw_manager(app, 120, 40, kT0);
  auto qr = qr_cells(f);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->where, (Rect{14, 11, 33, 17}));
  EXPECT_EQ(frame_find(f, "Pair a phone"), (Pos{50, 14}));
  EXPECT_EQ(frame_find(f, "Your phone must be on the same network as this computer."),
            (Pos{50, 17}));
  EXPECT_EQ(frame_find(f, "p new code"), (Pos{50, 25}));

  // Stacked: 60 < 33 + 33; QR, a row, then 11 rows of text 60 wide.
  f = draw_manager(app, 60, 40, kT0);
  qr = qr_cells(f);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->where, (Rect{13, 5, 33, 17}));
  EXPECT_EQ(frame_find(f, "Pair a phone"), (Pos{0, 23}));
  EXPECT_EQ(frame_find(f, "Waiting for your phone… this closes by itself when it pairs."),
            (Pos{0, 31}));
  // Stacked needs more rows than QR and text take: 17 + 11 < B.
  EXPECT_TRUE(qr_cells(draw_manager(app, 60, 29, kT0)));
  EXPECT_FALSE(qr_cells(draw_manager(app, 60, 28, kT0)));

  // Wide enough for side by side but too short: stacked is tried next.
  f = draw_manager(app, 80, 16, kT0);
  EXPECT_FALSE(qr_cells(f));
  EXPECT_TRUE(frame_has(f, "it needs 66 × 17, this one is 80")) << test::frame_text(f);

  // No room: the nearer need, the red line, an empty line.
  f = draw_manager(app, 40, 20, kT0);
  EXPECT_FALSE(qr_cells(f));
  const auto rows = frame_rows(f);
  EXPECT_EQ(rows[0], " Pair a phone");
  EXPECT_EQ(rows[1], "");
  EXPECT_EQ(rows[2], " Make the window bigger to show the QR");
  EXPECT_EQ(rows[3], " code: it needs 33 × 32, this one is 40");
  EXPECT_EQ(rows[4], " × 20.");
  EXPECT_EQ(rows[5], "");
  EXPECT_EQ(rows[6], " Open the Quarlo app on your phone and");
  EXPECT_EQ(frame_style(f, "Make the window"), look::kBad);
  EXPECT_EQ(frame_style(f, "× 20."), look::kBad);

  // A payload the encoder refuses: the lines alone, 76 wide at most.
  PairPanel refused = pair_panel();
  refused.qr_text = std::string(3000, 'x');
  ASSERT_FALSE(pairing_qr_matrix(refused.qr_text));
  f = draw_manager(with_overlay(phones_app(), refused), 120, 40, kT0);
  EXPECT_FALSE(qr_cells(f));
  EXPECT_FALSE(frame_has(f, "Make the window bigger"));
  EXPECT_EQ(frame_find(f, "Pair a phone"), (Pos{22, 0}));
  EXPECT_EQ(frame_find(f, "Waiting for your phone… this closes by itself when it pairs."),
            (Pos{22, 8}));
}

TEST(ManagerPanels, TheSizeAskedForIsTheSizeDrawn) {
  // Each panel line wraps into as many rows as wrapped_height counts, at
  // every width, a long address and spaced keys included.
  const std::string long_url = "wss://relay.example.test/t/" + std::string(60, 'a');
  const Text lines = {
      Line("Pair a phone", look::kKey),
      Line(),
      Line("Code ", look::kDim).add(kCode, look::kBold),
      Line(long_url, look::kDim),
      Line("p", look::kBold).add(" new code   ", look::kDim).add("Esc", look::kBold),
      Line("Waiting for your phone… this closes by itself when it pairs.", look::kDim)};
  for (std::size_t width = 0; width <= 80; ++width) {
    std::size_t drawn = 0;
    for (const auto& line : lines) {
      const auto rows = wrap_line_words(line, width);
      drawn += rows.size();
      std::string words;
      for (const auto& r : rows) words += (words.empty() ? "" : " ") + r.plain();
      // Nothing lost: the words in order.
      std::string want;
      for (const auto& w : split_white_space(line.plain())) want += (want.empty() ? "" : " ") + w;
      if (line.width() > std::max<std::size_t>(width, 1)) {
        EXPECT_EQ(words, want) << width;
      }
    }
    EXPECT_EQ(drawn, wrapped_height(lines, width)) << width;
  }
  // A line that fits keeps its blanks; one that does not is broken with
  // its styles.
  EXPECT_EQ(wrap_line_words(lines[4], 22)[0].plain(), "p new code   Esc");
  const auto code = wrap_line_words(lines[2], 10);
  ASSERT_EQ(code.size(), 2u);
  EXPECT_EQ(code[0].plain(), "Code");
  EXPECT_EQ(code[0].spans[0].style, look::kDim);
  EXPECT_EQ(code[1].plain(), kCode);
  EXPECT_EQ(code[1].spans[0].style, look::kBold);
}

TEST(ManagerPanels, QrCellsAreHalfBlocksThatDecode) {
  const Buffer f = draw_manager(with_overlay(phones_app(), pair_panel()), 120, 40, kT0);
  const auto qr = qr_cells(f);
  ASSERT_TRUE(qr);
  auto matrix = pairing_qr_matrix(kPayload);
  ASSERT_TRUE(matrix);
  for (std::size_t r = 0; r < qr->cells.size(); ++r)
    for (std::size_t x = 0; x < qr->cells[r].size(); ++x) {
      EXPECT_EQ(qr->cells[r][x].upper, qr_module_at(matrix->size, matrix->modules, x, 2 * r));
      EXPECT_EQ(qr->cells[r][x].lower, qr_module_at(matrix->size, matrix->modules, x, 2 * r + 1));
    }
  // S = 33 is odd: the last row's lower halves lie past the matrix, light.
  for (std::uint16_t x = qr->where.x; x < qr->where.right(); ++x)
    EXPECT_EQ(f.at(x, static_cast<std::uint16_t>(qr->where.bottom() - 1)).style.bg,
              Color::palette(231))
        << x;
  EXPECT_FALSE(qr_module_at(33, matrix->modules, 0, 33));
  EXPECT_FALSE(qr_module_at(33, matrix->modules, 33, 0));
  EXPECT_EQ(test::zbar_read(test::qr_picture(qr->cells)), kPayload);
}

}  // namespace
}  // namespace quarlo::cli::tui
