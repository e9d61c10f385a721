#include "session_host/emu/emu_screen.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace quarlo::emu {

Screen::Screen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_limit)
    : cols_(cols), rows_(rows), limit_(scrollback_limit) {
  grow_ring(rows);
  count_ = rows;
  for (std::size_t y = 0; y < rows; ++y) at(y).reset(cols, Cell{});
}

void Screen::grow_ring(std::size_t min_size) {
  std::size_t size = std::bit_ceil(std::max<std::size_t>(min_size, 8));
  if (size <= ring_.size()) return;
  std::vector<Row> next(size);
  for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(at(i));
  // Keep the spare rows' storage too: it is what later scrolling reuses.
  std::size_t j = count_;
  for (std::size_t i = count_; i < ring_.size(); ++i) next[j++] = std::move(at(i));
  ring_ = std::move(next);
  mask_ = size - 1;
  head_ = 0;
}

void Screen::reserve(std::size_t lines, std::size_t width) {
  grow_ring(lines);
  // Only the rows asked for: the ring's power-of-two rounding is not worth
  // a full row of cells each.
  for (std::size_t i = 0; i < std::min(lines, ring_.size()); ++i) at(i).cells.reserve(width);
}

void Screen::set_scrollback_limit(std::size_t n) {
  limit_ = n;
  if (scrollback() > n) drop_oldest(scrollback() - n);
}

void Screen::clear_scrollback() { drop_oldest(scrollback()); }

void Screen::drop_oldest(std::size_t n) {
  n = std::min(n, count_);
  head_ = (head_ + n) & mask_;
  count_ -= n;
}

const std::vector<Cell>& Screen::blank_row(const Cell& blank) {
  if (blank_row_.size() != cols_ || std::memcmp(blank_row_.data(), &blank, sizeof blank) != 0)
    blank_row_.assign(cols_, blank);
  return blank_row_;
}

void Screen::push_bottom(const Cell& blank) {
  if (scrollback() >= limit_) drop_oldest(1);
  if (count_ == ring_.size()) grow_ring(count_ + 1);
  at(count_).reset(blank_row(blank));
  ++count_;
}

void Screen::rotate_up(std::size_t top, std::size_t bottom, std::size_t n) {
  std::size_t h = bottom - top + 1;
  if (n == 0 || n >= h) return;
  scratch_.resize(h);
  for (std::size_t i = 0; i < h; ++i) scratch_[i] = std::move(row(top + (i + n) % h));
  for (std::size_t i = 0; i < h; ++i) row(top + i) = std::move(scratch_[i]);
}

void Screen::scroll_up(std::size_t top, std::size_t bottom, std::size_t n, const Cell& blank,
                       bool to_history) {
  if (top > bottom || bottom >= rows_ || n == 0) return;
  std::size_t h = bottom - top + 1;
  n = std::min(n, h);
  if (top == 0 && limit_ > 0 && to_history) {
    for (std::size_t k = 0; k < n; ++k) push_bottom(blank);
    // Rows below the region stay put: move the new blank rows up into it.
    if (bottom + 1 < rows_) {
      std::size_t below = rows_ - 1 - bottom;
      std::size_t span = below + n;
      rotate_up(rows_ - span, rows_ - 1, n == span ? 0 : span - n);
    }
    return;
  }
  rotate_up(top, bottom, n == h ? 0 : n);
  for (std::size_t y = bottom + 1 - n; y <= bottom; ++y) row(y).reset(blank_row(blank));
}

void Screen::scroll_down(std::size_t top, std::size_t bottom, std::size_t n, const Cell& blank) {
  if (top > bottom || bottom >= rows_ || n == 0) return;
  std::size_t h = bottom - top + 1;
  n = std::min(n, h);
  rotate_up(top, bottom, n == h ? 0 : h - n);
  for (std::size_t y = top; y < top + n; ++y) row(y).reset(blank_row(blank));
}

std::vector<Row> Screen::take_lines() {
  std::vector<Row> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(std::move(at(i)));
  count_ = 0;
  head_ = 0;
  return out;
}

void Screen::replace(std::vector<Row>&& lines, std::uint16_t cols, std::uint16_t rows) {
  cols_ = cols;
  rows_ = rows;
  std::size_t keep = std::min(lines.size(), rows + limit_);
  std::size_t skip = lines.size() - keep;
  count_ = 0;
  head_ = 0;
  grow_ring(keep);
  for (std::size_t i = 0; i < keep; ++i) ring_[i] = std::move(lines[skip + i]);
  count_ = keep;
}

}  // namespace quarlo::emu
