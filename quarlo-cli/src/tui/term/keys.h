// Key presses decoded from the bytes a terminal sends in raw mode: UTF-8
// characters, control keys, the CSI and SS3 sequences of cursor, editing and
// function keys (with their modifier parameter), and Alt as ESC before a key.
//
// A decoder belongs to the one thread that reads the terminal. Bytes may be
// cut anywhere between two reads: an unfinished character or sequence waits
// for the next read. A lone ESC is told from the start of a sequence by time:
// when nothing follows within kEscapeTimeout it is the Esc key. Sequences the
// decoder does not know (bracketed paste marks, mouse reports) are swallowed
// whole; only the first kMaxParameterBytes of a sequence's parameters are
// kept, so no input grows the decoder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::cli::tui {

enum class Key : std::uint8_t {
  kChar,
  kEnter,
  kTab,
  kBackTab,
  kBackspace,
  kEsc,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kInsert,
  kDelete,
  kF,
};

// Terminals without the keyboard protocol (never switched on here) report
// presses only; the kind is kept so that callers can say what they act on.
enum class KeyKind : std::uint8_t { kPress, kRepeat, kRelease };

namespace modifier {
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kCtrl = 4;
}  // namespace modifier

struct KeyEvent {
  Key key = Key::kChar;
  char32_t ch = 0;       // kChar: the character; with Ctrl, the letter in lower case
  std::uint8_t f = 0;    // kF: 1 to 12
  std::uint8_t mods = 0;  // modifier bits
  KeyKind kind = KeyKind::kPress;

  bool ctrl() const { return (mods & modifier::kCtrl) != 0; }
  bool alt() const { return (mods & modifier::kAlt) != 0; }
  bool shift() const { return (mods & modifier::kShift) != 0; }
  bool is_char(char32_t c) const { return key == Key::kChar && ch == c; }
  bool operator==(const KeyEvent&) const = default;
};

// How long a lone ESC waits for the rest of a sequence. Terminals send a
// sequence in one write; a person does not type two keys this fast.
inline constexpr std::chrono::milliseconds kEscapeTimeout{25};
inline constexpr std::size_t kMaxParameterBytes = 32;

class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;

  // Decodes bytes read at `now`; complete keys are appended to `out`.
  void feed(std::string_view bytes, Clock::time_point now, std::vector<KeyEvent>& out);
  // When the escape sequence begun so far is to be settled; nothing when
  // none is begun.
  std::optional<Clock::time_point> deadline() const;
  // Settles a begun escape sequence whose deadline has passed by `now`: a
  // lone ESC is Esc, ESC "[" and ESC "O" are Alt with that character, and a
  // cut-off sequence is dropped.
  void expire(Clock::time_point now, std::vector<KeyEvent>& out);

 private:
  enum class State : std::uint8_t { kGround, kEscape, kCsi, kSs3, kUtf8 };

  void byte(unsigned char b, std::vector<KeyEvent>& out);
  void ground(unsigned char b, std::uint8_t mods, std::vector<KeyEvent>& out);
  void csi_final(unsigned char final, std::vector<KeyEvent>& out);

  State state_ = State::kGround;
  Clock::time_point last_byte_{};
  // The begun sequence: CSI parameters, or a UTF-8 character's bytes.
  std::string pending_;
  bool overlong_ = false;     // parameters beyond kMaxParameterBytes were dropped
  bool intermediate_ = false;  // the CSI held intermediate bytes
  std::size_t utf8_need_ = 0;
  std::uint8_t utf8_mods_ = 0;  // Alt when the character came after ESC
};

}  // namespace quarlo::cli::tui
