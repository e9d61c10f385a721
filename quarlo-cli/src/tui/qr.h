// The pairing QR code: the module matrix of a text and its two terminal
// drawings. A character cell holds two rows of modules as half blocks, so
// the code keeps its square shape in a terminal. `quarlo pair` prints a
// drawing; the full-screen view's pairing panel draws the same matrix.
//
// Pure functions, on whichever thread calls them. The encoder (libqrencode,
// error correction L, the smallest version that holds the text) refuses a
// text past the largest version's capacity; that refusal is the one
// failure, and nothing larger than that version's 177 modules a side is
// ever built.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quarlo::cli {

// The light border the matrix keeps around the code.
inline constexpr std::size_t kQrMatrixBorder = 2;
// The plain drawing's quiet zone, the encoder's usual text rendering's.
inline constexpr std::size_t kQrPlainQuietZone = 4;
// The black and white of the 256-colour palette: the colour drawing shows
// black on white whatever the terminal's own colours are.
inline constexpr int kQrDarkColour = 16;
inline constexpr int kQrLightColour = 231;

struct QrMatrix {
  std::size_t size = 0;        // modules a side, the border included
  std::vector<bool> modules;   // row-major (x, y) at y * size + x; true = dark
};

// The code of the text's bytes with a light border of kQrMatrixBorder
// modules on every side, so size is the code's width + 4.
Result<QrMatrix> pairing_qr_matrix(std::string_view text);

// The module at (x, y); light outside the matrix, so a drawing's last half
// row past the bottom reads as light.
bool qr_module(std::size_t size, const std::vector<bool>& modules, std::size_t x, std::size_t y);

// One line per two rows of the matrix: each cell ESC "[38;5;F;48;5;Bm"
// U+2580 with the upper module as foreground and the lower as background;
// each line ends with ESC "[0m" and a line break.
Result<std::string> qr_colour_drawing(std::string_view text);

// The code in a quiet zone of kQrPlainQuietZone modules, one line per two
// rows: " ", U+2584, U+2580 or U+2588 for light/dark pairs, in the
// terminal's own colours; every line ends with a line break.
Result<std::string> qr_plain_drawing(std::string_view text);

}  // namespace quarlo::cli
