// One screen of the terminal: rows x cols cells plus the scrollback above
// them, held in one ring of rows so that scrolling moves no cells and a full
// scrollback recycles its oldest row as the new bottom one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "session_host/emu/emu_cell.h"

namespace quarlo::emu {

class Screen {
 public:
  Screen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_limit);

  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }

  // Lines that scrolled off the top and are still held.
  std::size_t scrollback() const { return count_ - rows_; }
  std::size_t scrollback_limit() const { return limit_; }
  // Lowering the limit drops the oldest scrollback lines at once.
  void set_scrollback_limit(std::size_t n);
  void clear_scrollback();

  // Line y: 0 is the top screen row, rows-1 the bottom one, -1 the newest
  // scrollback line, -scrollback() the oldest.
  Row& line(long y) { return at(static_cast<std::size_t>(static_cast<long>(scrollback()) + y)); }
  const Row& line(long y) const {
    return at(static_cast<std::size_t>(static_cast<long>(scrollback()) + y));
  }
  Row& row(std::size_t y) { return at(scrollback() + y); }
  const Row& row(std::size_t y) const { return at(scrollback() + y); }

  // Scrolls rows [top, bottom] up by n. When the region starts at the top of
  // the screen and this screen keeps scrollback, the rows that leave enter
  // the scrollback (unless `to_history` is false); otherwise they are lost.
  // New rows are `blank`.
  void scroll_up(std::size_t top, std::size_t bottom, std::size_t n, const Cell& blank,
                 bool to_history = true);
  // Scrolls rows [top, bottom] down by n; the bottom rows are lost.
  void scroll_down(std::size_t top, std::size_t bottom, std::size_t n, const Cell& blank);

  // Storage for at least `lines` rows (screen and scrollback) of at least
  // `width` cells each, so later scrolling and resizing need not allocate.
  void reserve(std::size_t lines, std::size_t width);
  std::size_t reserved_lines() const { return ring_.size(); }

  // Replaces every line (scrollback first, screen rows last) and the size.
  // `lines` must hold at least `rows` rows of `cols` cells; the oldest beyond
  // the scrollback limit are dropped.
  void replace(std::vector<Row>&& lines, std::uint16_t cols, std::uint16_t rows);
  // Moves every line out, oldest first, leaving the screen empty until
  // replace() is called.
  std::vector<Row> take_lines();

 private:
  Row& at(std::size_t i) { return ring_[(head_ + i) & mask_]; }
  const Row& at(std::size_t i) const { return ring_[(head_ + i) & mask_]; }
  void grow_ring(std::size_t min_size);
  // Appends a blank line below the bottom row (the top row becomes
  // scrollback, or is dropped when the limit is reached).
  void push_bottom(const Cell& blank);
  void drop_oldest(std::size_t n);
  void rotate_up(std::size_t top, std::size_t bottom, std::size_t n);
  // A row of cols_ `blank` cells: a new row is cleared by copying it,
  // which takes a fraction of storing each cell.
  const std::vector<Cell>& blank_row(const Cell& blank);

  std::uint16_t cols_;
  std::uint16_t rows_;
  std::size_t limit_;
  std::vector<Row> ring_;  // a power of two in size
  std::size_t mask_ = 0;
  std::size_t head_ = 0;   // ring index of the oldest line
  std::size_t count_ = 0;  // scrollback + rows
  std::vector<Row> scratch_;
  std::vector<Cell> blank_row_;
};

}  // namespace quarlo::emu
