// What the terminal reports outward: bytes to send back to the program and
// texts the program stored into the clipboard. The state machine appends
// while it runs (under the host lock); the output path drains both lists
// after each chunk of output, so the lists have a lock of their own.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::emu {

class EmulatorEvents {
 public:
  // Bounds for a sink nobody drains: a program that asks for reports in a
  // loop must not grow the host. Beyond them new reports are dropped.
  static constexpr std::size_t kMaxReplyBytes = 1 << 20;
  static constexpr std::size_t kMaxClipboardTexts = 64;
  static constexpr std::size_t kMaxClipboardBytes = 8 << 20;

  void add_reply(std::string_view bytes);
  void add_clipboard_text(std::string text);

  // Take everything gathered so far, leaving the lists empty.
  std::string take_reply_bytes();
  std::vector<std::string> take_clipboard_texts();

 private:
  std::mutex mu_;
  std::string reply_bytes_;
  std::vector<std::string> clipboard_texts_;
  std::size_t clipboard_bytes_ = 0;
};

}  // namespace quarlo::emu
