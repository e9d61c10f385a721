#include "session_host/emu/emu_history.h"

#include <algorithm>

namespace quarlo::emu {

void OffsetQueue::push_back(std::uint64_t v) {
  if (count_ == buf_.size()) {
    std::vector<std::uint64_t> next(std::max<std::size_t>(16, buf_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) next[i] = buf_[index(i)];
    buf_ = std::move(next);
    head_ = 0;
  }
  buf_[index(count_)] = v;
  ++count_;
}

void OffsetQueue::pop_front() {
  if (count_ == 0) return;
  head_ = index(1);
  --count_;
  if (count_ == 0) head_ = 0;
}

void OffsetQueue::subtract(std::uint64_t f) {
  for (std::size_t i = 0; i < count_; ++i) buf_[index(i)] -= f;
}

void OffsetQueue::shrink_to_fit() {
  if (count_ == buf_.size()) return;
  std::vector<std::uint64_t> next(count_);
  for (std::size_t i = 0; i < count_; ++i) next[i] = buf_[index(i)];
  buf_ = std::move(next);
  head_ = 0;
}

std::string_view HistoryStore::line(std::size_t i) const {
  auto begin = static_cast<std::size_t>(line_starts_[i]);
  std::size_t end = i + 1 < line_starts_.size() ? static_cast<std::size_t>(line_starts_[i + 1])
                                                : history_text_.size();
  return std::string_view(history_text_).substr(begin, end - begin);
}

void HistoryStore::drop_dead_bytes(std::size_t f) {
  history_text_.erase(0, f);
  line_starts_.subtract(f);
}

void HistoryStore::trim_after_capture(std::size_t limit) {
  while (line_starts_.size() > limit) line_starts_.pop_front();
  std::size_t f = first_offset();
  if (f > 0 && f >= history_text_.size() / 2) drop_dead_bytes(f);
  if (history_text_.size() < history_text_.capacity() / 4) {
    if (history_text_.empty()) std::string().swap(history_text_);
    else history_text_.shrink_to_fit();
  }
  if (line_starts_.size() < line_starts_.capacity() / 4) line_starts_.shrink_to_fit();
}

void HistoryStore::compact() {
  std::size_t f = first_offset();
  std::size_t waste = history_text_.capacity() - (history_text_.size() - f);
  if (waste > 65536 && waste > history_text_.size() / 4) {
    if (f > 0) drop_dead_bytes(f);
    history_text_.shrink_to_fit();
    line_starts_.shrink_to_fit();
  }
}

void HistoryStore::clear() {
  std::string().swap(history_text_);
  line_starts_ = OffsetQueue();
}

}  // namespace quarlo::emu
