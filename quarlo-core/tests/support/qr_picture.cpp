#include "support/qr_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "support/pictures.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

constexpr std::string_view kUpper = "\u2580";
constexpr std::string_view kLower = "\u2584";
constexpr std::string_view kFull = "\u2588";

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// "16" is dark, "231" light.
std::optional<bool> take_colour(std::string_view& text) {
  if (take(text, "16")) return true;
  if (take(text, "231")) return false;
  return std::nullopt;
}

bool same_widths(const QrCells& cells) {
  for (const auto& line : cells)
    if (line.size() != cells.front().size()) return false;
  return !cells.empty() && !cells.front().empty();
}

}  // namespace

std::optional<QrCells> read_plain_qr(std::string_view drawing) {
  QrCells cells(1);
  while (!drawing.empty()) {
    if (take(drawing, "\n")) {
      if (!drawing.empty()) cells.emplace_back();
    } else if (take(drawing, " ")) {
      cells.back().push_back({false, false});
    } else if (take(drawing, kUpper)) {
      cells.back().push_back({true, false});
    } else if (take(drawing, kLower)) {
      cells.back().push_back({false, true});
    } else if (take(drawing, kFull)) {
      cells.back().push_back({true, true});
    } else {
      return std::nullopt;
    }
  }
  if (!same_widths(cells)) return std::nullopt;
  return cells;
}

std::optional<QrCells> read_colour_qr(std::string_view drawing) {
  QrCells cells;
  while (!drawing.empty()) {
    std::vector<QrCell> line;
    while (!take(drawing, "\x1b[0m\n")) {
      if (!take(drawing, "\x1b[38;5;")) return std::nullopt;
      auto upper = take_colour(drawing);
      if (!upper || !take(drawing, ";48;5;")) return std::nullopt;
      auto lower = take_colour(drawing);
      if (!lower || !take(drawing, "m") || !take(drawing, kUpper)) return std::nullopt;
      line.push_back({*upper, *lower});
    }
    cells.push_back(std::move(line));
  }
  if (!same_widths(cells)) return std::nullopt;
  return cells;
}

std::string qr_picture(const QrCells& cells, int px) {
  const std::size_t module = static_cast<std::size_t>(px);
  const std::size_t width = cells.empty() ? 0 : cells.front().size() * module;
  const std::size_t height = cells.size() * 2 * module;
  std::vector<std::uint8_t> rgb(width * height * 3, 0xFF);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const QrCell& cell = cells[y / (2 * module)][x / module];
      const bool dark = (y / module) % 2 == 0 ? cell.upper : cell.lower;
      if (dark) std::fill_n(rgb.begin() + static_cast<std::ptrdiff_t>((y * width + x) * 3), 3, 0);
    }
  }
  return png_of_rgb(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgb);
}

std::optional<std::string> zbar_read(const std::string& png) {
  TempDir dir;
  const std::string path = dir.file("qr.png");
  put_file(path, png);
  auto r = run_process({"zbarimg", "--raw", "-q", path});
  if (r.status != 0) return std::nullopt;
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

}  // namespace quarlo::test
