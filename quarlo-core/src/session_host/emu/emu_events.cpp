#include "session_host/emu/emu_events.h"

#include <utility>

namespace quarlo::emu {

void EmulatorEvents::add_reply(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (reply_bytes_.size() + bytes.size() > kMaxReplyBytes) return;
  reply_bytes_.append(bytes);
}

void EmulatorEvents::add_clipboard_text(std::string text) {
  std::lock_guard lock(mu_);
  if (clipboard_texts_.size() >= kMaxClipboardTexts ||
      clipboard_bytes_ + text.size() > kMaxClipboardBytes)
    return;
  clipboard_bytes_ += text.size();
  clipboard_texts_.push_back(std::move(text));
}

std::string EmulatorEvents::take_reply_bytes() {
  std::lock_guard lock(mu_);
  return std::exchange(reply_bytes_, std::string());
}

std::vector<std::string> EmulatorEvents::take_clipboard_texts() {
  std::lock_guard lock(mu_);
  clipboard_bytes_ = 0;
  return std::exchange(clipboard_texts_, std::vector<std::string>());
}

}  // namespace quarlo::emu
