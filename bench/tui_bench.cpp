// The full-screen surface on a 200x60 frame styled as the manager draws
// one (boxes, a table, coloured states, a highlighted row), built and
// flushed: a frame with new content in every row, a frame with one changed
// row,
// an unchanged frame, next to writing the same frame whole without diffing
// (a cleared screen each time), measured in the same run. Flushed bytes
// are written to /dev/null, so the figures include the write.
//
//   build/release/bench/bench-tui [frames]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "tui/drawing.h"
#include "tui/term/surface.h"

using namespace quarlo;
using namespace quarlo::cli::tui;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kCols = 200;
constexpr std::uint16_t kRows = 60;
constexpr std::uint16_t kChangedRow = 30;

// One frame: `variant` changes the text and style of every row;
// `row_variant` changes only one table row.
void paint(Buffer& b, unsigned variant, unsigned row_variant) {
  const Style head = Style{}.with_fg(variant % 2 ? color::kCyan : color::kMagenta).with_bold();
  std::string header = variant % 2 ? " Quarlo 1.4.2  workstation" : " QUARLO 1.4.3  build-server";
  header.resize(kCols, variant % 2 ? ' ' : '.');
  b.set_string(0, 0, header, head);
  const Rect main{0, 1, kCols, static_cast<std::uint16_t>(kRows - 3)};
  panel_block(variant % 2 ? "Menu" : "Groups").draw(b, {main.x, main.y, 14, main.height});
  std::vector<TableRow> rows;
  for (unsigned i = 0; i < 60; ++i) {
    TableRow r;
    // The changed row's every cell differs between its variants.
    const unsigned v = (i == kChangedRow - 3u) ? variant + row_variant : variant;
    const char* who = v % 2 ? "phone of someone " : "tablet at the desk ";
    r.cells = {{Line(who + std::to_string(i))},
               {Line(v % 2 ? "full" : "view")},
               {Line((i + v) % 3 ? "active" : "blocked", (i + v) % 3 ? look::kGood : look::kBad)},
               {Line("2025-0" + std::to_string(1 + v % 9) + "-" + std::to_string(10 + i % 20))},
               {Line(std::to_string(0xa1b2c3 + i * (v % 2 ? 7 : 11)), look::kDim)}};
    rows.push_back(std::move(r));
  }
  Table t = build_table({"NAME", "ACCESS", "STATE", "PAIRED", "ID"}, std::move(rows),
                        {Constraint::fill(), Constraint::length(8), Constraint::length(8),
                         Constraint::length(10), Constraint::length(8)});
  t.block = panel_block(variant % 2 ? "Devices (60)" : "Phones (60)");
  t.draw(b, {14, main.y, static_cast<std::uint16_t>(kCols - 14), main.height}, variant % 2 ? 5 : 9);
  std::string status = variant % 2 ? " ✓ Renamed" : " ✗ Could not rename";
  b.set_string(0, static_cast<std::uint16_t>(kRows - 2), status,
               variant % 2 ? look::kGood.with_bold() : look::kBad.with_bold());
  Line help(" ");
  for (const char* k : {"↑↓", "Tab", "Enter", "p", "r", "b", "d", "/", "?", "q"})
    help.add(k, look::kKey).add(variant % 2 ? " move  " : " next  ", look::kDim);
  draw_line(b, 0, static_cast<std::uint16_t>(kRows - 1), kCols, help);
}

struct Figures {
  std::vector<double> us;
  std::size_t bytes = 0;  // of the last frame
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class Turn>
Figures measure(int frames, Turn turn) {
  Figures f;
  f.us.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto t0 = Clock::now();
    f.bytes = turn(i);
    f.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return f;
}

void report(const char* what, const Figures& f) {
  std::printf("%-34s p50 %7.1f us  p99 %7.1f us  %7zu bytes\n", what, percentile(f.us, 0.5),
              percentile(f.us, 0.99), f.bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (frames < 2) {
    std::fprintf(stderr, "usage: bench-tui [frames, at least 2]\n");
    return 2;
  }
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) {
    std::fprintf(stderr, "cannot open /dev/null\n");
    return 1;
  }
  Surface s(kCols, kRows);
  std::string out;
  auto flush = [&] {
    out.clear();
    s.flush(out);
    if (!out.empty()) (void)write_all(null.get(), out.data(), out.size());
    return out.size();
  };
  paint(s.begin_frame(kCols, kRows), 0, 0);
  (void)flush();

  const Figures every_row = measure(frames, [&](int i) {
    paint(s.begin_frame(kCols, kRows), static_cast<unsigned>(i + 1), 0);
    return flush();
  });
  const Figures whole = measure(frames, [&](int i) {
    s.invalidate();
    paint(s.begin_frame(kCols, kRows), static_cast<unsigned>(i), 0);
    return flush();
  });
  const Figures one_row = measure(frames, [&](int i) {
    paint(s.begin_frame(kCols, kRows), 0, static_cast<unsigned>(i % 2));
    return flush();
  });
  const Figures unchanged = measure(frames, [&](int) {
    paint(s.begin_frame(kCols, kRows), 0, 1);
    return flush();
  });

  // The changed row's own text, for the bytes one changed row may cost.
  Buffer row_frame(kCols, kRows);
  paint(row_frame, 0, 1);
  const std::size_t row_text = row_frame.row_text(kChangedRow).size();

  std::printf("%ux%u frame, %d frames each\n", kCols, kRows, frames);
  report("new content in every row", every_row);
  report("whole frame, no diffing", whole);
  report("one row changed", one_row);
  report("unchanged", unchanged);
  std::printf("new content in every row: p99 %.2f ms (goal under 1 ms), %.2fx the time without diffing\n",
              percentile(every_row.us, 0.99) / 1000, percentile(every_row.us, 0.5) / percentile(whole.us, 0.5));
  std::printf("one row changed: %zu bytes for a row of %zu text bytes, %.2fx (goal at most 2x); "
              "%.1f%% of the bytes without diffing\n",
              one_row.bytes, row_text, static_cast<double>(one_row.bytes) / static_cast<double>(row_text),
              100.0 * static_cast<double>(one_row.bytes) / static_cast<double>(whole.bytes));
  std::printf("unchanged frame: %zu bytes (goal 0)\n", unchanged.bytes);
  return 0;
}
