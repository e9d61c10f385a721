#include "tui/term/keys.h"

#include <array>

#include "lib/utf8.h"

namespace quarlo::cli::tui {
namespace {

constexpr unsigned char kEscByte = 0x1b;
constexpr char32_t kReplacement = 0xfffd;

KeyEvent key_of(Key k, std::uint8_t mods = 0) {
  KeyEvent e;
  e.key = k;
  e.mods = mods;
  return e;
}

KeyEvent char_of(char32_t c, std::uint8_t mods = 0) {
  KeyEvent e;
  e.ch = c;
  e.mods = mods;
  return e;
}

KeyEvent f_of(int n, std::uint8_t mods) {
  KeyEvent e = key_of(Key::kF, mods);
  e.f = static_cast<std::uint8_t>(n);
  return e;
}

// The modifier parameter of a sequence (1 + a bit mask of Shift, Alt, Ctrl;
// a Meta bit counts as Alt).
std::uint8_t modifiers_of(unsigned value) {
  if (value < 2) return 0;
  const unsigned bits = value - 1;
  std::uint8_t m = 0;
  if (bits & 1) m |= modifier::kShift;
  if (bits & (2 | 8)) m |= modifier::kAlt;
  if (bits & 4) m |= modifier::kCtrl;
  return m;
}

// The numbers of "1;5": the first of each ';' group, sub-parameters
// after ':' ignored. Absent numbers are 0.
std::array<unsigned, 2> first_two_numbers(std::string_view params) {
  std::array<unsigned, 2> n{0, 0};
  std::size_t group = 0;
  bool in_sub = false;
  for (char c : params) {
    if (c == ';') {
      if (++group >= n.size()) break;
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= '0' && c <= '9' && !in_sub) {
      if (n[group] < 100000) n[group] = n[group] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return n;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, Clock::time_point now, std::vector<KeyEvent>& out) {
  for (char c : bytes) {
    last_byte_ = now;
    byte(static_cast<unsigned char>(c), out);
  }
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
  if (state_ == State::kEscape || state_ == State::kCsi || state_ == State::kSs3)
    return last_byte_ + kEscapeTimeout;
  return std::nullopt;
}

void KeyDecoder::expire(Clock::time_point now, std::vector<KeyEvent>& out) {
  auto due = deadline();
  if (!due || now < *due) return;
  if (state_ == State::kEscape) out.push_back(key_of(Key::kEsc));
  if (state_ == State::kCsi && pending_.empty() && !intermediate_ && !overlong_)
    out.push_back(char_of('[', modifier::kAlt));
  if (state_ == State::kSs3) out.push_back(char_of('O', modifier::kAlt));
  state_ = State::kGround;
  pending_.clear();
}

void KeyDecoder::byte(unsigned char b, std::vector<KeyEvent>& out) {
  switch (state_) {
    case State::kGround:
      ground(b, 0, out);
      return;

    case State::kEscape:
      if (b == '[') {
        state_ = State::kCsi;
        pending_.clear();
        overlong_ = false;
        intermediate_ = false;
      } else if (b == 'O') {
        state_ = State::kSs3;
      } else if (b == kEscByte) {
        // Esc pressed twice: the first is a key of its own.
        out.push_back(key_of(Key::kEsc));
      } else {
        state_ = State::kGround;
        ground(b, modifier::kAlt, out);
      }
      return;

    case State::kCsi:
      if (b >= 0x30 && b <= 0x3f) {
        if (pending_.size() < kMaxParameterBytes) pending_.push_back(static_cast<char>(b));
        else overlong_ = true;
      } else if (b >= 0x20 && b <= 0x2f) {
        intermediate_ = true;
      } else if (b >= 0x40 && b <= 0x7e) {
        state_ = State::kGround;
        if (!overlong_ && !intermediate_) csi_final(b, out);
        pending_.clear();
      } else {
        // Not part of any sequence: what was begun is dropped and the byte
        // starts afresh.
        state_ = State::kGround;
        pending_.clear();
        ground(b, 0, out);
      }
      return;

    case State::kSs3: {
      state_ = State::kGround;
      switch (b) {
        case 'A': out.push_back(key_of(Key::kUp)); return;
        case 'B': out.push_back(key_of(Key::kDown)); return;
        case 'C': out.push_back(key_of(Key::kRight)); return;
        case 'D': out.push_back(key_of(Key::kLeft)); return;
        case 'H': out.push_back(key_of(Key::kHome)); return;
        case 'F': out.push_back(key_of(Key::kEnd)); return;
        case 'M': out.push_back(key_of(Key::kEnter)); return;  // keypad Enter
        case 'P': case 'Q': case 'R': case 'S':
          out.push_back(f_of(b - 'P' + 1, 0));
          return;
        default:
          if (b < 0x20 || b >= 0x7f) ground(b, 0, out);  // not a final: starts afresh
          return;
      }
    }

    case State::kUtf8:
      if ((b & 0xc0) != 0x80) {
        state_ = State::kGround;
        pending_.clear();
        out.push_back(char_of(kReplacement, utf8_mods_));
        ground(b, 0, out);
        return;
      }
      pending_.push_back(static_cast<char>(b));
      if (pending_.size() < utf8_need_) return;
      state_ = State::kGround;
      {
        std::size_t at = 0;
        auto cp = utf8_decode_at(pending_, at);
        out.push_back(char_of(cp && at == pending_.size() ? *cp : kReplacement, utf8_mods_));
      }
      pending_.clear();
      return;
  }
}

void KeyDecoder::ground(unsigned char b, std::uint8_t mods, std::vector<KeyEvent>& out) {
  if (b == kEscByte) {
    state_ = State::kEscape;
    return;
  }
  if (b == '\r' || b == '\n') return out.push_back(key_of(Key::kEnter, mods));
  if (b == '\t') return out.push_back(key_of(Key::kTab, mods));
  if (b == 0x7f || b == 0x08) return out.push_back(key_of(Key::kBackspace, mods));
  // Raw mode turns signals off: Ctrl-C arrives here as 0x03.
  if (b == 0) return out.push_back(char_of(' ', mods | modifier::kCtrl));
  if (b <= 0x1a) return out.push_back(char_of(U'a' + (b - 1), mods | modifier::kCtrl));
  if (b <= 0x1f) {
    static constexpr char32_t kPunctuation[] = {U'\\', U']', U'^', U'_'};
    return out.push_back(char_of(kPunctuation[b - 0x1c], mods | modifier::kCtrl));
  }
  if (b < 0x80) return out.push_back(char_of(b, mods));
  utf8_need_ = utf8_sequence_length(b);
  if (utf8_need_ < 2) return out.push_back(char_of(kReplacement, mods));
  state_ = State::kUtf8;
  utf8_mods_ = mods;
  pending_.assign(1, static_cast<char>(b));
}

void KeyDecoder::csi_final(unsigned char final, std::vector<KeyEvent>& out) {
  // Private parameters ("<" of mouse reports, "?" of replies) mark what no
  // key sends.
  if (!pending_.empty() && pending_[0] >= 0x3c) return;
  const auto [first, second] = first_two_numbers(pending_);
  const std::uint8_t mods = modifiers_of(second);
  // A key's letter final comes alone or after "1;" and its modifiers;
  // other numbers there are replies (a cursor position report ends in R).
  if (final != '~' && first > 1) return;
  switch (final) {
    case 'A': return out.push_back(key_of(Key::kUp, mods));
    case 'B': return out.push_back(key_of(Key::kDown, mods));
    case 'C': return out.push_back(key_of(Key::kRight, mods));
    case 'D': return out.push_back(key_of(Key::kLeft, mods));
    case 'H': return out.push_back(key_of(Key::kHome, mods));
    case 'F': return out.push_back(key_of(Key::kEnd, mods));
    case 'Z': return out.push_back(key_of(Key::kBackTab, mods));
    case 'P': case 'Q': case 'R': case 'S':
      return out.push_back(f_of(final - 'P' + 1, mods));
    case '~':
      break;
    default:
      return;
  }
  switch (first) {
    case 1: case 7: return out.push_back(key_of(Key::kHome, mods));
    case 2: return out.push_back(key_of(Key::kInsert, mods));
    case 3: return out.push_back(key_of(Key::kDelete, mods));
    case 4: case 8: return out.push_back(key_of(Key::kEnd, mods));
    case 5: return out.push_back(key_of(Key::kPageUp, mods));
    case 6: return out.push_back(key_of(Key::kPageDown, mods));
    case 11: case 12: case 13: case 14: case 15:
      return out.push_back(f_of(static_cast<int>(first) - 10, mods));
    case 17: case 18: case 19: case 20: case 21:
      return out.push_back(f_of(static_cast<int>(first) - 11, mods));
    case 23: case 24:
      return out.push_back(f_of(static_cast<int>(first) - 12, mods));
    default:
      return;  // 200~ and 201~ of pasted text among them
  }
}

}  // namespace quarlo::cli::tui
