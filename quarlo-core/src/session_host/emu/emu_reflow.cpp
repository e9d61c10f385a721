// Resize: the main screen's lines are reflowed at the new width, the
// alternate screen's are cut or padded. Lines that leave the screen go to
// the scrollback and come back from it, so narrowing and then widening again,
// or shrinking and growing the height, restores the screen.
#include <algorithm>

#include "session_host/emu/emu_terminal.h"

namespace quarlo::emu {
namespace {

struct Pos {
  std::size_t line;  // index into the line list (scrollback first)
  std::size_t col;
};

// Re-splits `lines` (each `old_cols` wide, wrap flags on their last cells) at
// `new_cols`. Maps the cursor and the first screen row along.
std::vector<Row> reflow(std::vector<Row>& lines, std::uint16_t new_cols, Pos& cursor,
                        std::size_t& screen_top) {
  std::vector<Row> out;
  out.reserve(lines.size() + lines.size() / 2);
  std::vector<std::pair<std::size_t, std::size_t>> cells;  // (line, col) of each logical cell
  std::size_t new_cursor_line = 0, new_cursor_col = 0;
  std::size_t new_top = 0;
  std::size_t i = 0;
  while (i < lines.size()) {
    // One logical line: rows joined by their wrap flags.
    cells.clear();
    std::size_t first = i;
    std::size_t cursor_off = SIZE_MAX, top_off = SIZE_MAX;
    for (;; ++i) {
      const Row& r = lines[i];
      if (i == cursor.line) cursor_off = cells.size() + cursor.col;
      if (i == screen_top) top_off = cells.size();
      std::size_t end = r.cells.size();
      bool wrapped = r.wrapped() && i + 1 < lines.size();
      if (wrapped) {
        if (end && r.cells[end - 1].has(flag::kLeadingWideSpacer)) --end;
      } else {
        while (end && is_blank(r.cells[end - 1])) --end;
      }
      for (std::size_t c = 0; c < end; ++c) {
        if (r.cells[c].has(flag::kLeadingWideSpacer)) continue;
        cells.emplace_back(i, c);
      }
      if (!wrapped) {
        ++i;
        break;
      }
    }
    (void)first;
    std::size_t line_start = out.size();
    std::size_t pos = 0;
    std::size_t row_start_pos = 0;
    do {
      Row& row = out.emplace_back();
      row.reset(new_cols, Cell{});
      row_start_pos = pos;
      std::size_t col = 0;
      while (pos < cells.size() && col < new_cols) {
        auto [li, lc] = cells[pos];
        const Row& src = lines[li];
        const Cell& cell = src.cells[lc];
        bool wide = cell.has(flag::kWide);
        if (wide && col + 1 >= new_cols) {
          if (new_cols < 2) {
            // Nowhere to put it: it becomes a replacement character.
            row.cells[col] = cell;
            row.cells[col].ch = U'\uFFFD';
            row.cells[col].flags &= static_cast<std::uint16_t>(~(flag::kWideAny | flag::kWrap));
            row.cells[col].extra = 0;
            if (pos == cursor_off) new_cursor_line = out.size() - 1, new_cursor_col = col;
            if (pos == top_off) new_top = out.size() - 1;
            ++pos;
            if (pos < cells.size() && lines[cells[pos].first].cells[cells[pos].second].has(flag::kWideSpacer)) ++pos;
            ++col;
            continue;
          }
          row.cells[col].flags = flag::kLeadingWideSpacer;
          break;
        }
        if (pos == cursor_off) new_cursor_line = out.size() - 1, new_cursor_col = col;
        if (pos == top_off) new_top = out.size() - 1;
        row.copy_cell_from(col, src, lc);
        row.cells[col].flags &= static_cast<std::uint16_t>(~flag::kWrap);
        ++pos;
        ++col;
        if (wide) {
          if (pos < cells.size() && lines[cells[pos].first].cells[cells[pos].second].has(flag::kWideSpacer)) {
            if (pos == cursor_off) new_cursor_line = out.size() - 1, new_cursor_col = col;
            if (pos == top_off) new_top = out.size() - 1;
            auto [sl, sc] = cells[pos];
            row.copy_cell_from(col, lines[sl], sc);
            row.cells[col].flags &= static_cast<std::uint16_t>(~flag::kWrap);
            ++pos;
          } else {
            row.cells[col] = Cell{};
            row.cells[col].flags = flag::kWideSpacer;
          }
          ++col;
        }
      }
      if (pos < cells.size()) row.set_wrapped(true);
    } while (pos < cells.size());
    std::size_t last_row = out.size() - 1;
    if (cursor_off != SIZE_MAX && cursor_off >= cells.size()) {
      new_cursor_line = last_row;
      new_cursor_col = std::min<std::size_t>(cursor_off - row_start_pos, new_cols - 1u);
    }
    if (top_off != SIZE_MAX && top_off >= cells.size()) new_top = last_row;
    (void)line_start;
  }
  cursor = {new_cursor_line, new_cursor_col};
  screen_top = new_top;
  return out;
}

}  // namespace

void Terminal::resize(std::uint16_t cols, std::uint16_t rows) {
  cols = std::clamp<std::uint16_t>(cols, 1, kMaxDimension);
  rows = std::clamp<std::uint16_t>(rows, 1, kMaxDimension);
  if (cols == cols_ && rows == rows_) return;
  const bool alt = modes_.alt_screen;

  // ---- main screen ----
  {
    std::uint16_t cx = alt ? saved_[0].x : cur_.x;
    std::uint16_t cy = alt ? saved_[0].y : cur_.y;
    std::size_t s0 = main_.scrollback();
    std::vector<Row> lines = main_.take_lines();
    Pos cursor{s0 + cy, cx};
    std::size_t top = s0;
    if (cols != cols_) {
      // Every line is reflowed, blank rows below the cursor included; the
      // screen is the last `rows` lines, so the cursor keeps its distance
      // from the bottom and lines that grow push the top into the
      // scrollback (widening pulls them back).
      lines = reflow(lines, cols, cursor, top);
      while (lines.size() < rows) lines.emplace_back().reset(cols, Cell{});
      top = lines.size() - rows;
    } else if (rows < rows_) {
      // Empty rows below the cursor go first, then rows leave the top for
      // the scrollback.
      std::size_t need = rows_ - rows;
      while (need && lines.size() > cursor.line + 1 && row_is_blank(lines.back())) {
        lines.pop_back();
        --need;
      }
      top += need;
    } else if (rows > rows_) {
      // Lines come back from the scrollback before blank rows are added.
      std::size_t need = rows - rows_;
      std::size_t pull = std::min(top, need);
      top -= pull;
      for (std::size_t k = pull; k < need; ++k) lines.emplace_back().reset(cols, Cell{});
    }
    std::vector<Row>& next = lines;
    std::size_t ny = cursor.line >= top ? cursor.line - top : 0;
    ny = std::min<std::size_t>(ny, rows - 1u);
    std::size_t nx = std::min<std::size_t>(cursor.col, cols - 1u);
    main_.replace(std::move(next), cols, rows);
    if (alt) {
      saved_[0].x = static_cast<std::uint16_t>(nx);
      saved_[0].y = static_cast<std::uint16_t>(ny);
      saved_[0].pending_wrap = false;
    } else {
      cur_.x = static_cast<std::uint16_t>(nx);
      cur_.y = static_cast<std::uint16_t>(ny);
    }
  }

  // ---- alternate screen ----
  {
    std::vector<Row> lines = alt_.take_lines();
    std::size_t cy = alt ? cur_.y : 0;
    for (Row& r : lines) {
      r.cells.resize(cols, Cell{});
      for (Cell& c : r.cells) c.flags &= static_cast<std::uint16_t>(~flag::kWrap);
      Cell& last = r.cells.back();
      if (last.has(flag::kWide)) {
        last.ch = U' ';
        last.flags &= static_cast<std::uint16_t>(~flag::kWideAny);
      }
    }
    // Shrinking drops the rows below the cursor first, then rows at the top:
    // nothing here is kept for later, and the program redraws anyway.
    while (lines.size() > rows && lines.size() > cy + 1) lines.pop_back();
    std::size_t drop_top = lines.size() > rows ? lines.size() - rows : 0;
    if (drop_top) lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop_top));
    while (lines.size() < rows) lines.emplace_back().reset(cols, Cell{});
    lines.resize(rows);
    alt_.replace(std::move(lines), cols, rows);
    if (alt) {
      cur_.y = static_cast<std::uint16_t>(std::min<std::size_t>(cy - std::min(cy, drop_top), rows - 1u));
      cur_.x = std::min<std::uint16_t>(cur_.x, static_cast<std::uint16_t>(cols - 1u));
    }
  }

  cols_ = cols;
  rows_ = rows;
  cur_.pending_wrap = false;
  top_ = 0;
  bottom_ = rows_ - 1u;
  std::size_t old_tabs = tabs_.size();
  tabs_.resize(cols_, 0);
  for (std::size_t x = old_tabs; x < cols_; ++x) tabs_[x] = (x % 8 == 0 && x > 0) ? 1 : 0;
  for (SavedCursor& s : saved_) {
    s.x = std::min<std::uint16_t>(s.x, static_cast<std::uint16_t>(cols_ - 1u));
    s.y = std::min<std::uint16_t>(s.y, static_cast<std::uint16_t>(rows_ - 1u));
  }
}

}  // namespace quarlo::emu
