// The full-screen surface on a 200x60 frame styled as the manager draws
// one (boxes, a table, coloured states, a highlighted row), built and
// flushed: a frame with new content in every row, a frame with one changed
// row,
// an unchanged frame, next to writing the same frame whole without diffing
// (a cleared screen each time), measured in the same run. Flushed bytes
// are written to /dev/null, so the figures include the write.
//
// Then the manager's own main screen at 200x60 (draw_app, and draw_app
// with the flush) over 1,000 paired phones and over 200 sessions, the
// selection moving each frame; and 100 MB of coloured child output pushed
// into an output log, with the bytes the log holds afterwards.
//
// Last the manager itself against a real daemon at 120x40: its idle CPU,
// and the time from a key on its terminal to the frame that shows it.
//
//   build/release/bench/bench-tui [frames] [idle seconds=60] [presses=500]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "lib/version.h"
#include "manager_run.h"
#include "tui/app.h"
#include "tui/drawing.h"
#include "tui/term/surface.h"
#include "tui/view.h"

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

// A snapshot with `phones` paired devices and `sessions` live sessions.
ManagerSnapshot manager_snapshot(std::size_t phones, std::size_t sessions) {
  ManagerSnapshot s;
  s.version = kVersion;
  s.host_label = "bench-host";
  s.running = true;
  s.sessions_available = true;
  for (std::size_t i = 0; i < phones; ++i) {
    cli::DeviceView d;
    d.id = "dev" + std::to_string(100000 + i) + "abcdef";
    d.label = i % 7 ? "phone of someone " + std::to_string(i) : "";
    d.role = i % 3 ? "full" : "view";
    d.revoked = i % 11 == 0;
    d.createdAt = "2026-01-02T03:04:05.000Z";
    s.devices.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < sessions; ++i) {
    NativeSession n;
    n.id = "cli-" + std::to_string(100000 + i);
    if (i % 2) n.name = "session number " + std::to_string(i);
    if (i % 3) n.agent = "claude";
    n.root = "/home/someone/projects/project-" + std::to_string(i);
    s.sessions.push_back(std::move(n));
  }
  return s;
}

// Frames of draw_app on the group into the surface, the selection moving
// one row a frame; each frame also flushed when `flush` is given.
Figures measure_manager(App app, GroupKind group, std::size_t rows, int frames, MonoTime now,
                        Surface& surface, const std::function<std::size_t()>& flush) {
  app.focus = static_cast<std::size_t>(group);
  return measure(frames, [&](int i) -> std::size_t {
    app.selection = static_cast<std::size_t>(i) % rows;
    Buffer& b = surface.begin_frame(kCols, kRows);
    draw_app(b, b.area(), app, now);
    return flush ? flush() : 0;
  });
}

// Lines as a build tool prints them: colours, a carriage-return progress
// line now and then, and line feeds; about 4 KB, the size of a pipe read.
std::string coloured_output_chunk() {
  std::string out;
  for (int i = 0; out.size() < 4000; ++i) {
    out += "\x1b[1;32m  Compiling\x1b[0m quarlo-module-" + std::to_string(i) +
           " v0.1.0 (\x1b[2m/home/someone/src/quarlo\x1b[0m)\n";
    if (i % 8 == 7) out += "\x1b[36m[====>     ]\x1b[0m 50%\r\x1b[36m[==========]\x1b[0m 100%\r\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int presses = argc > 3 ? std::atoi(argv[3]) : 500;
  if (frames < 2 || idle_seconds < 1 || presses < 1) {
    std::fprintf(stderr, "usage: bench-tui [frames, at least 2] [idle seconds] [presses]\n");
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

  // The manager's main screen.
  const int manager_frames = std::max(frames / 10, 2);
  const MonoTime now = Clock::now();
  const App phones = new_app(manager_snapshot(1000, 0));
  const App sessions = new_app(manager_snapshot(0, 200));
  const Figures phones_draw = measure_manager(phones, GroupKind::kAccess, 1000, manager_frames, now, s, {});
  const Figures phones_flush = measure_manager(phones, GroupKind::kAccess, 1000, manager_frames, now, s, flush);
  const Figures sessions_draw = measure_manager(sessions, GroupKind::kSessions, 200, manager_frames, now, s, {});
  const Figures sessions_flush = measure_manager(sessions, GroupKind::kSessions, 200, manager_frames, now, s, flush);
  std::printf("\nmanager main screen %ux%u, %d frames each, the selection moving\n", kCols, kRows,
              manager_frames);
  report("draw_app, 1,000 phones", phones_draw);
  report("draw_app + flush, 1,000 phones", phones_flush);
  report("draw_app, 200 sessions", sessions_draw);
  report("draw_app + flush, 200 sessions", sessions_flush);
  std::printf("draw_app + flush p99: %.2f ms with 1,000 phones, %.2f ms with 200 sessions (goal under 2 ms)\n",
              percentile(phones_flush.us, 0.99) / 1000, percentile(sessions_flush.us, 0.99) / 1000);

  // The output log.
  const std::string chunk = coloured_output_chunk();
  constexpr std::size_t kPushBytes = 100u << 20;
  OutputLog log = new_output_log("bench", now);
  std::size_t pushed = 0;
  const auto t0 = Clock::now();
  while (pushed < kPushBytes) {
    output_log_push(log, chunk);
    pushed += chunk.size();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t held = 0;
  for (const auto& line : log.lines) held += line.capacity();
  std::printf("\noutput_log_push: %.1f MB of coloured output in %.3f s, %.0f MB/s (goal at least 100); "
              "%zu lines kept, %.2f MB of line text held\n",
              static_cast<double>(pushed) / 1e6, secs, static_cast<double>(pushed) / 1e6 / secs,
              log.lines.size(), static_cast<double>(held) / 1e6);

  quarlo::bench::run_manager_bench(idle_seconds, presses);
  return 0;
}
