// History capture, the operations that throw history away, resize
// bookkeeping, history and screen reads, and the modes object.
#include "session_host/emu/emu.h"

#include <algorithm>

#include "lib/json_record.h"
#include "lib/utf8.h"
#include "session_host/protocol.h"
#include "session_host/emu/emu_render.h"

namespace quarlo::emu {

Emulator::Emulator(std::uint16_t cols, std::uint16_t rows) : term_(cols, rows) {
  term_.set_hooks(this);
  const std::uint64_t r = term_.rows();
  grid_keep_ = std::min(r, kMaxGridKeep);
  update_capture_keep();
  main_reserved_ = alt_reserved_ = r;
  reserve_rows(true, 3 * r + 2);
}

Emulator::~Emulator() { term_.set_hooks(nullptr); }

void Emulator::update_capture_keep() {
  capture_keep_ = std::max<std::uint64_t>(grid_keep_, term_.rows());
}

// ---- capture ----

void Emulator::capture_slow() {
  // The alternate screen keeps no scrollback, so there is never anything to
  // capture while it is shown.
  if (alt()) return;
  history_capture(static_cast<std::size_t>(capture_keep_));
}

void Emulator::history_capture(std::size_t keep) {
  Screen& main = term_.main_screen();
  const std::size_t n = main.scrollback();
  if (n <= keep) return;
  for (long y = -static_cast<long>(n); y < -static_cast<long>(keep); ++y)
    styled_line(main.line(y), history_store_.begin_line());
  lines_out_ += n - keep;
  main.set_scrollback_limit(keep);
  main.set_scrollback_limit(static_cast<std::size_t>(history_limit_));
  history_store_.trim_after_capture(static_cast<std::size_t>(history_limit_));
}

void Emulator::discard_history(bool count_scrollback) {
  if (count_scrollback) lines_out_ += term_.main_screen().scrollback();
  ++history_epoch_;
  history_store_.clear();
}

// 1049 while the main screen shows: the whole scrollback moves into the
// store first, so history reads are the same on either screen.
void Emulator::before_alt_screen() { history_capture(0); }

// Erase saved lines on the main screen; the state machine then empties its
// scrollback.
void Emulator::before_erase_saved_lines() { discard_history(true); }

void Emulator::before_full_reset() { discard_history(!alt()); }

// ---- storage and resize ----

void Emulator::reserve_rows(bool main, std::size_t lines, std::size_t width) {
  if (main) capture_step();
  Screen& s = main ? term_.main_screen() : term_.alt_screen();
  std::size_t n = std::max(lines, std::size_t{s.rows()} + s.scrollback());
  s.reserve(n, std::max<std::size_t>(width, s.cols()));
  (main ? main_reserved_ : alt_reserved_) = n;
}

void Emulator::resize(std::uint16_t cols, std::uint16_t rows) {
  cols = std::clamp<std::uint16_t>(cols, 1, Terminal::kMaxDimension);
  rows = std::clamp<std::uint16_t>(rows, 1, Terminal::kMaxDimension);
  const std::uint64_t old_rows = term_.rows(), old_cols = term_.cols();
  if (cols == old_cols && rows == old_rows) return;

  const std::uint64_t position = history_position();
  const std::uint64_t h0 = alt() ? 0 : term_.main_screen().scrollback();
  const std::uint64_t new_keep = std::min(std::max<std::uint64_t>(grid_keep_, rows), kMaxGridKeep);

  // Room for the change before it happens, so the resize itself mostly
  // moves rows instead of allocating them.
  const std::uint64_t grow = rows > old_rows ? rows - old_rows : 0;
  const std::uint64_t shrink = old_rows > rows ? old_rows - rows : 0;
  const std::uint64_t e = h0 + old_rows + shrink + 2 * grow;
  const std::uint64_t t = std::max<std::uint64_t>(new_keep, rows) + 2 * std::uint64_t{rows} + 2;
  if (cols > old_cols) reserve_rows(true, e, cols);
  else if (e > main_reserved_) reserve_rows(true, cols == old_cols ? std::max(e, t) : e);
  if (!alt()) alt_reserved_ = rows;
  else if (cols > old_cols) reserve_rows(false, rows, cols);
  else if (alt_reserved_ < rows) reserve_rows(false, rows);

  term_.resize(cols, rows);
  grid_keep_ = new_keep;
  update_capture_keep();
  if (cols != old_cols) {
    alt_reserved_ = rows;
    main_reserved_ = alt() ? rows : rows + term_.main_screen().scrollback();
  }
  capture_step();
  if (main_reserved_ < t) reserve_rows(true, t);
  if (alt_reserved_ < rows) reserve_rows(false, rows);

  // The capture above counted lines that only moved because of the new
  // width or height; the top row keeps its number.
  const std::uint64_t h1 = alt() ? 0 : term_.main_screen().scrollback();
  lines_out_ = position - h1;
}

// ---- reads ----

std::uint64_t Emulator::history_available() const {
  return std::min<std::uint64_t>(history_limit_, stored_and_scrollback());
}

std::size_t Emulator::stored_and_scrollback() const {
  return history_store_.size() + (alt() ? 0 : term_.main_screen().scrollback());
}

void Emulator::styled_history_line(std::size_t i, std::string& out) const {
  const std::size_t stored = history_store_.size();
  if (i < stored) {
    out.append(history_store_.line(i));
    return;
  }
  const Screen& main = term_.main_screen();
  styled_line(main.line(static_cast<long>(i - stored) - static_cast<long>(main.scrollback())), out);
}

HistoryPage Emulator::read_history(std::uint64_t from, std::uint32_t count) const {
  HistoryPage page;
  const Screen& scr = term_.screen();
  const std::uint64_t shown = history_available();
  const std::uint64_t all = stored_and_scrollback();
  page.total = scr.rows() + shown;
  const std::uint64_t start = std::min(from, page.total);
  const std::uint64_t end =
      std::min(start + std::min<std::uint32_t>(count, kMaxHistoryRead), page.total);
  page.lines.reserve(static_cast<std::size_t>(end - start));
  const std::size_t stored = history_store_.size();
  const Screen& main = term_.main_screen();
  for (std::uint64_t i = start; i < end; ++i) {
    std::string& line = page.lines.emplace_back();
    if (i < shown) {
      auto idx = static_cast<std::size_t>(i + all - shown);
      if (idx < stored) strip_csi(history_store_.line(idx), line);
      else
        plain_line(main.line(static_cast<long>(idx - stored) - static_cast<long>(main.scrollback())),
                   line);
    } else {
      plain_line(scr.row(static_cast<std::size_t>(i - shown)), line);
    }
    line.resize(trim_space_end(line).size());
  }
  return page;
}

std::size_t Emulator::unfinished_tail(std::string_view fed) const {
  const Parser& parser = term_.parser();
  if (parser.at_rest()) return 0;
  if (parser.mid_character()) {
    // The lead byte is at most three bytes back.
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, fed.size()); ++back)
      if (static_cast<unsigned char>(fed[fed.size() - back]) >= 0xC0) return back;
    return 0;
  }
  // Every sequence starts with ESC; one inside a string ends the string.
  const auto esc = fed.rfind('\x1b');
  return esc == std::string_view::npos ? 0 : fed.size() - esc;
}

std::string Emulator::screen_text() const {
  const Screen& scr = term_.screen();
  std::string out;
  out.reserve(std::size_t{scr.rows()} * (scr.cols() + 1u));
  for (std::size_t y = 0; y < scr.rows(); ++y) {
    plain_line(scr.row(y), out);
    out += '\n';
  }
  return out;
}

nlohmann::ordered_json Emulator::modes_json() const {
  // The same record the snapshot header carries.
  const Modes& m = term_.modes();
  return json::to_json(protocol::SnapshotModes{.alt = m.alt_screen,
                                               .app_cursor = m.app_cursor,
                                               .app_keypad = m.app_keypad,
                                               .bracketed_paste = m.bracketed_paste,
                                               .cursor_visible = m.cursor_visible,
                                               .focus = m.focus,
                                               .mouse_click = m.mouse_click,
                                               .mouse_drag = m.mouse_drag,
                                               .mouse_motion = m.mouse_motion,
                                               .mouse_sgr = m.mouse_sgr});
}

}  // namespace quarlo::emu
