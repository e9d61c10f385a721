#include "session_host/emu/mode_tracker.h"

namespace quarlo {
namespace {

enum : std::uint8_t { kGround = 0, kEscape = 1, kCsi = 2, kPrivate = 3, kSkip = 4 };

void apply(TerminalModeTracker& t, std::uint16_t p, bool on) {
  switch (p) {
    case 1:
      t.cursor_keys = on;
      break;
    case 9:
    case 1000:
    case 1002:
    case 1003:
      // Turning any of them off turns mouse tracking off, whichever was on.
      t.mouse_mode = on ? std::optional<std::uint16_t>(p) : std::nullopt;
      break;
    case 47:
    case 1047:
    case 1049:
      t.alt_screen = on ? std::optional<std::uint16_t>(p) : std::nullopt;
      break;
    case 1006:
      t.sgr_mouse = on;
      break;
    case 1007:
      t.alt_scroll = on;
      break;
    case 2004:
      t.bracketed_paste = on;
      break;
    default:
      break;
  }
}

void full_reset(TerminalModeTracker& t) {
  t.mouse_mode.reset();
  t.alt_screen.reset();
  t.cursor_keys = false;
  t.sgr_mouse = false;
  t.bracketed_paste = false;
  t.alt_scroll = true;
}

}  // namespace

void track_terminal_modes(TerminalModeTracker& t, std::string_view bytes) {
  for (char ch : bytes) {
    auto b = static_cast<std::uint8_t>(ch);
    if (b == 0x18 || b == 0x1A) {
      t.parse_state = kGround;
      continue;
    }
    if (b == 0x1B) {
      t.parse_state = kEscape;
      continue;
    }
    switch (t.parse_state) {
      case kGround:
        break;
      case kEscape:
        if (b == '[') {
          t.parse_state = kCsi;
        } else {
          if (b == 'c') full_reset(t);
          t.parse_state = kGround;
        }
        break;
      case kCsi:
        if (b == '?') {
          for (auto& s : t.param_slots) s = 0;
          t.param_index = 0;
          t.parse_state = kPrivate;
        } else if (b >= 0x40 && b <= 0x7E) {
          t.parse_state = kGround;
        } else if (b >= 0x20 && b <= 0x3F) {
          t.parse_state = kSkip;
        }
        break;
      case kPrivate:
        if (b >= '0' && b <= '9') {
          if (t.param_index < TerminalModeTracker::kSlots) {
            std::uint32_t v = t.param_slots[t.param_index] * 10u + (b - '0');
            t.param_slots[t.param_index] = static_cast<std::uint16_t>(v > 65535 ? 65535 : v);
          }
        } else if (b == ':' || b == ';') {
          if (t.param_index < TerminalModeTracker::kSlots) ++t.param_index;
        } else if (b == 'h' || b == 'l') {
          std::uint64_t n = t.param_index + 1 < TerminalModeTracker::kSlots
                                ? t.param_index + 1
                                : TerminalModeTracker::kSlots;
          for (std::uint64_t i = 0; i < n; ++i) apply(t, t.param_slots[i], b == 'h');
          t.parse_state = kGround;
        } else if (b >= 0x40 && b <= 0x7E) {
          t.parse_state = kGround;
        } else if ((b >= 0x20 && b <= 0x2F) || (b >= '<' && b <= '?')) {
          t.parse_state = kSkip;
        }
        break;
      default:  // skip
        if (b >= 0x40 && b <= 0x7E) t.parse_state = kGround;
        break;
    }
  }
}

}  // namespace quarlo
