// Modes, reports, window operations, the keyboard protocol and OSC strings.
#include <algorithm>
#include <charconv>

#include "lib/encoding.h"
#include "lib/utf8.h"
#include "session_host/emu/emu_terminal.h"

namespace quarlo::emu {
namespace {

// Reads a decimal number of at most 9 digits; nothing for anything else.
bool parse_uint(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 9) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits off the text before the first ';'.
std::string_view next_field(std::string_view& rest) {
  auto semi = rest.find(';');
  std::string_view field = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  return field;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One colour component of 1 to 4 hex digits, scaled to 8 bits.
bool parse_component(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 4) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  std::uint32_t max = (1u << (4 * s.size())) - 1;
  out = (v * 255 + max / 2) / max;
  return true;
}

// "rgb:R/G/B" or "#RRGGBB" as 0xRRGGBB.
bool parse_colour_spec(std::string_view s, std::uint32_t& out) {
  std::uint32_t r = 0, g = 0, b = 0;
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    auto a = s.find('/');
    if (a == std::string_view::npos) return false;
    auto c = s.find('/', a + 1);
    if (c == std::string_view::npos) return false;
    if (!parse_component(s.substr(0, a), r) || !parse_component(s.substr(a + 1, c - a - 1), g) ||
        !parse_component(s.substr(c + 1), b))
      return false;
  } else if (s.size() == 7 && s[0] == '#') {
    if (!parse_component(s.substr(1, 2), r) || !parse_component(s.substr(3, 2), g) ||
        !parse_component(s.substr(5, 2), b))
      return false;
  } else {
    return false;
  }
  out = (r << 16) | (g << 8) | b;
  return true;
}

}  // namespace

// ---- modes ----

void Terminal::set_mode(const CsiSeq& s, bool on) {
  for (int i = 0; i < s.count; ++i) {
    std::uint16_t m = s.raw(i);
    if (s.prefix == '?') {
      set_dec_mode(m, on);
    } else if (m == 4) {
      modes_.insert = on;
    } else if (m == 20) {
      modes_.newline = on;
    }
  }
}

void Terminal::set_dec_mode(std::uint16_t mode, bool on) {
  switch (mode) {
    case 1: modes_.app_cursor = on; break;
    case 6:
      modes_.origin = on;
      move_to_origin(0, 0);
      break;
    case 7:
      modes_.autowrap = on;
      if (!on) cur_.pending_wrap = false;
      break;
    case 25: modes_.cursor_visible = on; break;
    case 1000:
    case 1002:
    case 1003:
      // One mouse tracking mode at a time.
      if (on) modes_.mouse_click = modes_.mouse_drag = modes_.mouse_motion = false;
      (mode == 1000 ? modes_.mouse_click : mode == 1002 ? modes_.mouse_drag : modes_.mouse_motion) = on;
      break;
    case 1004: modes_.focus = on; break;
    case 1005:
      modes_.mouse_utf8 = on;
      if (on) modes_.mouse_sgr = false;
      break;
    case 1006:
      modes_.mouse_sgr = on;
      if (on) modes_.mouse_utf8 = false;
      break;
    case 1007: modes_.alt_scroll = on; break;
    case 1049:
      if (on) enter_alt_screen();
      else leave_alt_screen();
      break;
    case 2004: modes_.bracketed_paste = on; break;
    default:
      // 47 and 1047 are deliberately not alternate-screen switches here.
      break;
  }
}

void Terminal::enter_alt_screen() {
  if (modes_.alt_screen) return;
  if (hooks_) hooks_->before_alt_screen();
  save_cursor();
  modes_.alt_screen = true;
  for (std::size_t y = 0; y < rows_; ++y) alt_.row(y).reset(cols_, blank());
}

void Terminal::leave_alt_screen() {
  modes_.alt_screen = false;
  restore_cursor();
}

void Terminal::report_mode(const CsiSeq& s) {
  // 0 not recognised, 1 set, 2 reset.
  std::uint16_t m = s.raw(0);
  int state = 0;
  if (s.prefix == '?') {
    const Modes& md = modes_;
    switch (m) {
      case 1: state = md.app_cursor ? 1 : 2; break;
      case 6: state = md.origin ? 1 : 2; break;
      case 7: state = md.autowrap ? 1 : 2; break;
      case 25: state = md.cursor_visible ? 1 : 2; break;
      case 1000: state = md.mouse_click ? 1 : 2; break;
      case 1002: state = md.mouse_drag ? 1 : 2; break;
      case 1003: state = md.mouse_motion ? 1 : 2; break;
      case 1004: state = md.focus ? 1 : 2; break;
      case 1005: state = md.mouse_utf8 ? 1 : 2; break;
      case 1006: state = md.mouse_sgr ? 1 : 2; break;
      case 1007: state = md.alt_scroll ? 1 : 2; break;
      case 1049: state = md.alt_screen ? 1 : 2; break;
      case 2004: state = md.bracketed_paste ? 1 : 2; break;
      default: break;
    }
    reply("\x1b[?" + std::to_string(m) + ";" + std::to_string(state) + "$y");
  } else {
    if (m == 4) state = modes_.insert ? 1 : 2;
    else if (m == 20) state = modes_.newline ? 1 : 2;
    reply("\x1b[" + std::to_string(m) + ";" + std::to_string(state) + "$y");
  }
}

void Terminal::window_op(const CsiSeq& s) {
  switch (s.raw(0)) {
    case 18:
      reply("\x1b[8;" + std::to_string(rows_) + ";" + std::to_string(cols_) + "t");
      break;
    case 22:
      if (s.raw(1) == 1) break;  // icon title only
      if (title_stack_.size() >= kMaxTitleStack) title_stack_.erase(title_stack_.begin());
      title_stack_.push_back(title_);
      break;
    case 23:
      if (s.raw(1) == 1) break;
      if (!title_stack_.empty()) {
        title_ = std::move(title_stack_.back());
        title_stack_.pop_back();
      }
      break;
    default:
      // 14 (text area in pixels) and the rest are not answered.
      break;
  }
}

// ---- keyboard protocol ----

std::uint32_t Terminal::keyboard_flags() const { return keyboard_flags_[modes_.alt_screen ? 1 : 0]; }

void Terminal::keyboard_op(const CsiSeq& s) {
  const int scr = modes_.alt_screen ? 1 : 0;
  std::uint32_t& flags = keyboard_flags_[scr];
  auto& stack = keyboard_stack_[scr];
  constexpr std::uint32_t kAllFlags = 0x1F;
  switch (s.prefix) {
    case '?':
      reply("\x1b[?" + std::to_string(flags) + "u");
      break;
    case '=': {
      std::uint32_t v = s.raw(0) & kAllFlags;
      switch (s.param(1, 1)) {
        case 1: flags = v; break;
        case 2: flags |= v; break;
        case 3: flags &= ~v; break;
        default: break;
      }
      break;
    }
    case '>':
      if (stack.size() >= kMaxKeyboardStack) stack.erase(stack.begin());
      stack.push_back(flags);
      flags = s.raw(0) & kAllFlags;
      break;
    case '<':
      for (std::size_t n = s.param(0, 1); n > 0; --n) {
        if (stack.empty()) {
          flags = 0;
          break;
        }
        flags = stack.back();
        stack.pop_back();
      }
      break;
    default:
      break;
  }
}

// ---- OSC ----

void Terminal::osc_dispatch(std::string_view payload) {
  last_char_ = 0;
  std::string_view rest = payload;
  std::uint32_t code = 0;
  if (!parse_uint(next_field(rest), code)) return;
  switch (code) {
    case 0:
    case 2:
      set_title(rest);
      break;
    case 4:
    case 10:
    case 11:
    case 12:
    case 104:
    case 110:
    case 111:
    case 112:
      colour_op(static_cast<int>(code), rest);
      break;
    case 8: {
      std::string_view params = next_field(rest);
      hyperlink(params, rest);
      break;
    }
    case 50:
      if (rest.starts_with("CursorShape=")) {
        std::uint32_t shape = 0;
        if (parse_uint(rest.substr(12), shape) && shape <= 2)
          cursor_style_ = shape == 0 ? 2 : shape == 1 ? 6 : 4;
      }
      break;
    case 52:
      clipboard(rest);
      break;
    default:
      break;
  }
}

void Terminal::set_title(std::string_view t) {
  if (t.size() > kMaxTitleBytes) t = t.substr(0, kMaxTitleBytes);
  title_ = utf8_lossy(t);
}

void Terminal::hyperlink(std::string_view params, std::string_view uri) {
  if (uri.empty()) {
    pen_.link.reset();
    return;
  }
  auto link = std::make_shared<Hyperlink>();
  while (!params.empty()) {
    auto colon = params.find(':');
    std::string_view kv = params.substr(0, colon);
    params = colon == std::string_view::npos ? std::string_view() : params.substr(colon + 1);
    if (kv.starts_with("id=")) link->id = std::string(kv.substr(3));
  }
  link->uri = std::string(uri);
  pen_.link = std::move(link);
}

void Terminal::clipboard(std::string_view payload) {
  auto semi = payload.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view data = payload.substr(semi + 1);
  // Queries are never answered: the program must not read the user's
  // clipboard. An empty store only clears it.
  if (data.empty() || data == "?") return;
  auto decoded = base64_decode(data);
  if (!decoded && data.size() % 4 != 0) {
    // Some programs leave out the padding.
    std::string padded(data);
    padded.append(4 - data.size() % 4, '=');
    decoded = base64_decode(padded);
  }
  if (!decoded) return;
  events_->add_clipboard_text(utf8_lossy(to_string(*decoded)));
}

void Terminal::colour_op(int code, std::string_view rest) {
  switch (code) {
    case 4:
      // Pairs of index and colour; "?" asks, and is not answered.
      while (!rest.empty()) {
        std::string_view idx = next_field(rest);
        std::string_view colour = next_field(rest);
        std::uint32_t i = 0, rgb = 0;
        if (!parse_uint(idx, i) || i > 255) break;
        if (colour != "?" && parse_colour_spec(colour, rgb)) {
          palette_[i] = rgb;
          palette_set_[i] = true;
        }
      }
      break;
    case 10:
    case 11:
    case 12:
      // OSC 10 may go on with the values of 11 and 12.
      for (int which = code - 10; which < 3 && !rest.empty(); ++which) {
        std::string_view colour = next_field(rest);
        std::uint32_t rgb = 0;
        if (colour != "?" && parse_colour_spec(colour, rgb)) {
          dynamic_[static_cast<std::size_t>(which)] = rgb;
          dynamic_set_[static_cast<std::size_t>(which)] = true;
        }
      }
      break;
    case 104:
      if (rest.empty()) {
        palette_set_ = {};
      } else {
        while (!rest.empty()) {
          std::uint32_t i = 0;
          if (parse_uint(next_field(rest), i) && i <= 255) palette_set_[i] = false;
        }
      }
      break;
    default:  // 110, 111, 112
      dynamic_set_[static_cast<std::size_t>(code - 110)] = false;
      break;
  }
}

}  // namespace quarlo::emu
