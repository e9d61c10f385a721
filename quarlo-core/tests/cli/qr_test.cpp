// The pairing QR code: the matrix's size and border, and both drawings read
// back by an independent decoder.
#include "tui/qr.h"

#include <gtest/gtest.h>

#include "support/qr_picture.h"

namespace quarlo::cli {
namespace {

// A text as long as a pairing payload usually is.
const std::string kPayload =
    R"({"hid":"0b0e6f4e-4a4c-4f53-9b1e-0e2f3f8f8e11","hk":"fX9m0kQ2n7eV1yZcR3pL8sT6wU4aB5dG0hJ2kM9qN1o",)"
    R"("pair":"cV1c8c6dtYR4N3h1-XY4Rg","url":"ws://192.168.1.20:38787/ws","v":1})";

std::size_t lines_of(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(QrMatrix, SmallestVersionWithALightBorderOfTwo) {
  // Version 1 at level L holds 17 bytes (21 modules), version 2 the next (25).
  for (auto [bytes, size] : {std::pair<std::size_t, std::size_t>{17, 25}, {18, 29}}) {
    auto m = pairing_qr_matrix(std::string(bytes, 'a'));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->size, size) << bytes;
    ASSERT_EQ(m->modules.size(), size * size);
    for (std::size_t y = 0; y < size; ++y)
      for (std::size_t x = 0; x < size; ++x) {
        const bool ring = x < 2 || y < 2 || x >= size - 2 || y >= size - 2;
        if (ring) {
          EXPECT_FALSE(qr_module(size, m->modules, x, y)) << x << "," << y;
        }
      }
    // The finder patterns' dark corners sit right inside the border.
    EXPECT_TRUE(qr_module(size, m->modules, 2, 2));
    EXPECT_TRUE(qr_module(size, m->modules, size - 3, 2));
    EXPECT_TRUE(qr_module(size, m->modules, 2, size - 3));
  }
}

TEST(QrMatrix, PastTheMatrixIsLight) {
  auto m = pairing_qr_matrix("hello");
  ASSERT_TRUE(m);
  ASSERT_TRUE(qr_module(m->size, m->modules, 2, m->size - 3));
  EXPECT_FALSE(qr_module(m->size, m->modules, 2, m->size));
  EXPECT_FALSE(qr_module(m->size, m->modules, 2, m->size + 1));
  EXPECT_FALSE(qr_module(m->size, m->modules, m->size, 2));
}

TEST(QrMatrix, TheLargestVersionHoldsUpTo2953Bytes) {
  auto largest = pairing_qr_matrix(std::string(2953, 'x'));
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->size, 177u + 4);
  EXPECT_FALSE(pairing_qr_matrix(std::string(2954, 'x')));
  EXPECT_FALSE(qr_plain_drawing(std::string(2954, 'x')));
  EXPECT_FALSE(qr_colour_drawing(std::string(2954, 'x')));
}

TEST(QrDrawing, ColourCellsReadBackAsTheMatrix) {
  auto m = pairing_qr_matrix(kPayload);
  auto drawing = qr_colour_drawing(kPayload);
  ASSERT_TRUE(m && drawing);
  auto cells = test::read_colour_qr(*drawing);
  ASSERT_TRUE(cells) << *drawing;
  // (w + 5) / 2 lines for a code w wide: the last lower halves are light.
  const std::size_t w = m->size - 4;
  ASSERT_EQ(cells->size(), (w + 5) / 2);
  EXPECT_EQ(lines_of(*drawing), cells->size());
  for (std::size_t r = 0; r < cells->size(); ++r) {
    ASSERT_EQ((*cells)[r].size(), m->size);
    for (std::size_t x = 0; x < m->size; ++x) {
      EXPECT_EQ((*cells)[r][x].upper, qr_module(m->size, m->modules, x, 2 * r));
      EXPECT_EQ((*cells)[r][x].lower, qr_module(m->size, m->modules, x, 2 * r + 1));
    }
  }
  EXPECT_EQ(test::zbar_read(test::qr_picture(*cells)), kPayload);
}

TEST(QrDrawing, PlainHasAQuietZoneOfFourAndDecodes) {
  auto m = pairing_qr_matrix(kPayload);
  auto drawing = qr_plain_drawing(kPayload);
  ASSERT_TRUE(m && drawing);
  const std::size_t w = m->size - 4;
  auto cells = test::read_plain_qr(*drawing);
  ASSERT_TRUE(cells) << *drawing;
  ASSERT_EQ(cells->size(), (w + 9) / 2);
  EXPECT_EQ((*cells)[0].size(), w + 8);
  const auto blank = [](const std::vector<test::QrCell>& line) {
    return std::all_of(line.begin(), line.end(),
                       [](const test::QrCell& c) { return !c.upper && !c.lower; });
  };
  const std::size_t n = cells->size();
  EXPECT_TRUE(blank((*cells)[0]) && blank((*cells)[1]) && blank((*cells)[n - 2]) &&
              blank((*cells)[n - 1]));
  EXPECT_FALSE(blank((*cells)[2]));
  EXPECT_FALSE(blank((*cells)[n - 3]));
  // Four columns of quiet zone on both sides, the code right after them.
  for (const auto& line : *cells)
    for (std::size_t x : {std::size_t{0}, std::size_t{3}, w + 4, w + 7})
      EXPECT_FALSE(line[x].upper || line[x].lower);
  EXPECT_TRUE((*cells)[2][4].upper);
  EXPECT_EQ(test::zbar_read(test::qr_picture(*cells)), kPayload);
}

TEST(QrPicture, ReadersRefuseWhatIsNotADrawing) {
  EXPECT_FALSE(test::read_plain_qr("  \u2580x\n  \u2580 \n"));
  EXPECT_FALSE(test::read_plain_qr("  \u2580\n \u2580\n"));  // lines of different widths
  EXPECT_FALSE(test::read_colour_qr("\x1b[38;5;16;48;5;15m\u2580\x1b[0m\n"));
  EXPECT_FALSE(test::read_colour_qr("\x1b[38;5;16;48;5;231m\u2580\n"));
  EXPECT_TRUE(test::read_colour_qr("\x1b[38;5;16;48;5;231m\u2580\x1b[0m\n"));
  // A picture of nothing holds no code.
  EXPECT_FALSE(test::zbar_read(test::qr_picture(*test::read_plain_qr("    \n    \n"))));
}

}  // namespace
}  // namespace quarlo::cli
