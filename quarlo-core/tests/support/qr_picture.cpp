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

// The colours an SGR sequence's parameters leave: -1 is any colour but
// a palette entry (the default, a named or a direct colour).
void apply_sgr(std::string_view params, int& fg, int& bg) {
  std::vector<int> n;
  for (std::size_t at = 0; at <= params.size();) {
    const auto end = std::min(params.find(';', at), params.size());
    int v = 0;
    for (char c : params.substr(at, end - at))
      if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
    n.push_back(v);
    at = end + 1;
  }
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] == 0) {
      fg = bg = -1;
    } else if ((n[i] == 38 || n[i] == 48) && i + 2 < n.size() && n[i + 1] == 5) {
      (n[i] == 38 ? fg : bg) = n[i + 2];
      i += 2;
    } else if ((n[i] == 38 || n[i] == 48) && i + 1 < n.size() && n[i + 1] == 2) {
      (n[i] == 38 ? fg : bg) = -1;
      i += 4;
    } else if (n[i] == 39 || (n[i] >= 30 && n[i] <= 37) || (n[i] >= 90 && n[i] <= 97)) {
      fg = -1;
    } else if (n[i] == 49 || (n[i] >= 40 && n[i] <= 47) || (n[i] >= 100 && n[i] <= 107)) {
      bg = -1;
    }
  }
}

bool qr_colour(int c) { return c == 16 || c == 231; }

}  // namespace

std::optional<QrCells> read_screen_qr(std::string_view screen) {
  QrCells cells;
  int fg = -1;
  int bg = -1;
  while (!screen.empty()) {
    const auto eol = screen.find('\n');
    std::string_view line = screen.substr(0, eol);
    screen.remove_prefix(eol == std::string_view::npos ? screen.size() : eol + 1);
    std::vector<QrCell> run;
    int runs = 0;
    bool in_run = false;
    while (!line.empty()) {
      if (take(line, "\x1b[")) {
        // Parameters and intermediates lie below '@'; the final byte ends it.
        std::size_t m = 0;
        while (m < line.size() && (line[m] < '@' || line[m] > '~')) ++m;
        if (m == line.size()) return std::nullopt;
        if (line[m] == 'm') apply_sgr(line.substr(0, m), fg, bg);
        line.remove_prefix(m + 1);
      } else if (qr_colour(fg) && qr_colour(bg) && take(line, kUpper)) {
        if (!in_run) ++runs;
        in_run = true;
        run.push_back({fg == 16, bg == 16});
      } else {
        // One character, whatever its length in bytes.
        std::size_t n = 1;
        while (n < line.size() && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) ++n;
        line.remove_prefix(n);
        in_run = false;
      }
    }
    if (runs > 1) return std::nullopt;
    if (runs == 1) cells.push_back(std::move(run));
  }
  if (!same_widths(cells)) return std::nullopt;
  return cells;
}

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
