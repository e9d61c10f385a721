// QR codes drawn in a terminal, read back: the half-block drawings parsed
// into cells (each cell one module wide and two tall), rendered as a PNG
// and decoded by an independent reader, `zbarimg`, as a phone's camera
// would read the screen.
//
//   auto cells = test::read_plain_qr(drawing);
//   ASSERT_TRUE(cells);
//   EXPECT_EQ(test::zbar_read(test::qr_picture(*cells)), payload);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::test {

// One character of a drawing: whether its upper and lower halves are dark.
struct QrCell {
  bool upper = false;
  bool lower = false;
};
// Lines of cells, top first; every line as wide as the first.
using QrCells = std::vector<std::vector<QrCell>>;

// The plain drawing: lines of " ", "▄", "▀" and "█", each ended by a line
// break. Nothing when any other byte appears or the lines differ in width.
std::optional<QrCells> read_plain_qr(std::string_view drawing);

// The colour drawing: every cell ESC "[38;5;F;48;5;Bm" "▀" with F (the
// upper half) and B (the lower) each 16 (dark) or 231 (light), every line
// ended by ESC "[0m" and a line break. Nothing on any other byte, a cell
// missing, or lines of different widths.
std::optional<QrCells> read_colour_qr(std::string_view drawing);

// The code on a whole screen read back with its SGR sequences (tmux's
// `capture-pane -e`, which writes only what changes): the "▀" cells whose
// foreground and background are each 16 or 231, one run a line. Nothing
// when no line holds one, a line holds two, or the runs differ in width.
std::optional<QrCells> read_screen_qr(std::string_view screen);

// A PNG of the cells, black on white, `px` pixels a module: a cell is px
// wide and 2 * px tall. Nothing is added around them.
std::string qr_picture(const QrCells& cells, int px = 8);

// What `zbarimg --raw -q` reads in the PNG (its line break dropped), or
// nothing when it finds no code.
std::optional<std::string> zbar_read(const std::string& png);

}  // namespace quarlo::test
