#include "session_host/emu/emu_cell.h"

#include <algorithm>

namespace quarlo::emu {

CellExtra& Row::make_extra(std::size_t col) {
  Cell& c = cells[col];
  if (c.extra) return extras_[c.extra - 1u];
  // Overwritten cells leave their extras behind; sweep them before the list
  // outgrows the row, so rewriting one cell forever stays bounded.
  if (extras_.size() >= std::max<std::size_t>(16, cells.size() * 2)) compact_extras();
  if (extras_.size() >= 0xFFFF) compact_extras();
  extras_.emplace_back();
  c.extra = static_cast<std::uint16_t>(extras_.size());
  return extras_.back();
}

void Row::copy_cell_from(std::size_t col, const Row& src, std::size_t src_col) {
  const Cell& s = src.cells[src_col];
  if (!s.extra) {
    cells[col] = s;
    return;
  }
  CellExtra copy = src.extras_[s.extra - 1u];
  cells[col] = s;
  cells[col].extra = 0;
  make_extra(col) = std::move(copy);
}

void Row::reset(std::size_t cols, const Cell& blank) {
  cells.assign(cols, blank);
  extras_.clear();
}

void Row::reset(const std::vector<Cell>& blanks) {
  cells.assign(blanks.begin(), blanks.end());
  extras_.clear();
}

void Row::fill(std::size_t from, std::size_t to, const Cell& blank) {
  to = std::min(to, cells.size());
  if (from >= to) return;
  std::fill(cells.begin() + static_cast<std::ptrdiff_t>(from),
            cells.begin() + static_cast<std::ptrdiff_t>(to), blank);
  if (from == 0 && to == cells.size()) extras_.clear();
}

void Row::compact_extras() {
  std::vector<CellExtra> kept;
  for (Cell& c : cells) {
    if (!c.extra) continue;
    kept.push_back(std::move(extras_[c.extra - 1u]));
    c.extra = static_cast<std::uint16_t>(kept.size());
  }
  extras_ = std::move(kept);
}

bool row_is_blank(const Row& row) {
  return std::all_of(row.cells.begin(), row.cells.end(), [](const Cell& c) { return is_blank(c); });
}

}  // namespace quarlo::emu
