// The captured history: lines that left the emulator's own scrollback, kept
// in their styled form back to back in one text buffer, with a queue of the
// offsets where each line starts. Capturing a line appends; dropping the
// oldest pops an offset, and the dead bytes in front are removed only once
// they are worth a copy, so a busy terminal costs no allocation per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::emu {

// A double-ended queue of byte offsets in one ring whose capacity is known,
// so the store can tell when it is used below a quarter and shrink it.
class OffsetQueue {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t capacity() const { return buf_.size(); }

  std::uint64_t operator[](std::size_t i) const { return buf_[index(i)]; }
  std::uint64_t front() const { return buf_[head_]; }
  void push_back(std::uint64_t v);
  void pop_front();
  void subtract(std::uint64_t f);
  void shrink_to_fit();

 private:
  std::size_t index(std::size_t i) const {
    std::size_t k = head_ + i;
    return k >= buf_.size() ? k - buf_.size() : k;
  }
  std::vector<std::uint64_t> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class HistoryStore {
 public:
  // Stored lines, oldest first.
  std::size_t size() const { return line_starts_.size(); }
  std::string_view line(std::size_t i) const;

  // Starts a new line at the end of the text and returns the text for the
  // caller to append the line's bytes to.
  std::string& begin_line() {
    line_starts_.push_back(history_text_.size());
    return history_text_;
  }
  // Forgets the oldest lines beyond `limit`, then removes dead bytes once
  // they are half the text and shrinks buffers used below a quarter.
  void trim_after_capture(std::size_t limit);
  // Idle upkeep: removes dead bytes and spare capacity once the waste
  // passes 64 KiB and a quarter of the text.
  void compact();
  // Forgets everything and releases the buffers.
  void clear();

  // Bytes held (both buffers' capacity), for the idle step and benchmarks.
  std::size_t memory_bytes() const {
    return history_text_.capacity() + line_starts_.capacity() * sizeof(std::uint64_t);
  }
  const std::string& text() const { return history_text_; }
  std::size_t dead_bytes() const { return first_offset(); }

 private:
  std::size_t first_offset() const {
    return line_starts_.empty() ? history_text_.size()
                                : static_cast<std::size_t>(line_starts_.front());
  }
  void drop_dead_bytes(std::size_t f);

  std::string history_text_;
  OffsetQueue line_starts_;
};

}  // namespace quarlo::emu
