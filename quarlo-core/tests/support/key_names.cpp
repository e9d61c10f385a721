#include "support/key_names.h"

#include "lib/utf8.h"

namespace quarlo::test {

std::string key_name(const cli::tui::KeyEvent& key) {
  using cli::tui::Key;
  std::string out;
  if (key.ctrl()) out += "Ctrl+";
  if (key.alt()) out += "Alt+";
  if (key.shift()) out += "Shift+";
  switch (key.key) {
    case Key::kChar:
      if (key.ch == U' ') out += "Space";
      else append_utf8(out, key.ch);
      break;
    case Key::kEnter: out += "Enter"; break;
    case Key::kTab: out += "Tab"; break;
    case Key::kBackTab: out += "BackTab"; break;
    case Key::kBackspace: out += "Backspace"; break;
    case Key::kEsc: out += "Esc"; break;
    case Key::kUp: out += "Up"; break;
    case Key::kDown: out += "Down"; break;
    case Key::kLeft: out += "Left"; break;
    case Key::kRight: out += "Right"; break;
    case Key::kHome: out += "Home"; break;
    case Key::kEnd: out += "End"; break;
    case Key::kPageUp: out += "PageUp"; break;
    case Key::kPageDown: out += "PageDown"; break;
    case Key::kInsert: out += "Insert"; break;
    case Key::kDelete: out += "Delete"; break;
    case Key::kF: out += "F" + std::to_string(key.f); break;
  }
  if (key.kind != cli::tui::KeyKind::kPress) out += " (not a press)";
  return out;
}

}  // namespace quarlo::test
