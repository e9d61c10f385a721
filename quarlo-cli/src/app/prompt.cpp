#include "app/prompt.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/terminal_output.h"
#include "lib/char_width.h"
#include "lib/fd.h"
#include "lib/text_fit.h"
#include "lib/utf8.h"

namespace quarlo::cli {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kPlain = "\x1b[0m";
constexpr std::string_view kClearLine = "\r\x1b[2K";
constexpr std::string_view kClearBelow = "\r\x1b[J";
constexpr std::string_view kMark = "› ";
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kEsc = 0x1b;

// What a signal handler needs to put the terminal back: plain globals, as
// a handler may read nothing else. One prompt runs at a time.
volatile sig_atomic_t g_raw_active = 0;
volatile sig_atomic_t g_raw_escapes = 0;
int g_raw_in = -1;
int g_raw_out = -1;
termios g_saved_settings{};

constexpr std::array kRestoringSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

void restore_then_die(int sig) {
  if (g_raw_active) {
    ::tcsetattr(g_raw_in, TCSANOW, &g_saved_settings);
    if (g_raw_escapes) (void)!::write(g_raw_out, kShowCursor.data(), kShowCursor.size());
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered with its usual effect once this handler returns
}

void put(int fd, std::string_view text) { (void)write_all(fd, text.data(), text.size()); }

// Raw mode for the length of one prompt.
class RawMode {
 public:
  explicit RawMode(PromptTerminal t) : t_(t) {
    if (!::isatty(t.in) || !::isatty(t.out) || ::tcgetattr(t.in, &saved_) != 0) return;
    g_saved_settings = saved_;
    g_raw_escapes = terminal_output(t.out).escapes;
    g_raw_in = t.in;
    g_raw_out = t.out;
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      struct sigaction old {};
      ::sigaction(kRestoringSignals[i], nullptr, &old);
      previous_[i] = old;
      // A signal someone chose to ignore (nohup) stays ignored.
      if (old.sa_handler == SIG_IGN) continue;
      struct sigaction mine {};
      mine.sa_handler = restore_then_die;
      sigemptyset(&mine.sa_mask);
      ::sigaction(kRestoringSignals[i], &mine, nullptr);
    }
    handlers_set_ = true;
    g_raw_active = 1;
    termios raw = saved_;
    // Keys byte by byte, no echo, no signals from the keyboard (Ctrl-C is
    // read as a key), carriage return kept apart from line feed. Output
    // processing stays as it was.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = ::tcsetattr(t.in, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (!handlers_set_) return;
    ::tcsetattr(t_.in, TCSANOW, &saved_);
    g_raw_active = 0;
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i)
      ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool ok() const { return ok_; }

 private:
  PromptTerminal t_;
  termios saved_{};
  std::array<struct sigaction, kRestoringSignals.size()> previous_{};
  bool handlers_set_ = false;
  bool ok_ = false;
};

// One byte within `wait` (forever when negative); nothing on time-out,
// end of input or error.
std::optional<unsigned char> read_byte(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    unsigned char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    return c;
  }
}

struct TerminalSize {
  std::size_t cols = 80;
  std::size_t rows = 24;
};

TerminalSize size_of(int fd) {
  winsize ws{};
  TerminalSize s;
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) s.cols = ws.ws_col;
    if (ws.ws_row > 0) s.rows = ws.ws_row;
  }
  return s;
}

// A line redrawn in place without escape sequences: back to its start, the
// new text, blanks over what is left of the old one, and back to the new
// text's end.
class PlainLine {
 public:
  std::string redraw(const std::string& text) {
    const std::size_t width = text_width(text);
    std::string out = "\r" + text;
    if (width < width_) {
      out.append(width_ - width, ' ');
      out.append(width_ - width, '\b');
    }
    width_ = width;
    return out;
  }

 private:
  std::size_t width_ = 0;
};

std::string question_line(std::string_view question, std::size_t cols) {
  return "? " + fit_width(question, cols > 3 ? cols - 3 : 1);
}

}  // namespace

std::optional<PromptKey> read_prompt_key(int fd) {
  using Kind = PromptKey::Kind;
  auto first = read_byte(fd, -1);
  if (!first) return std::nullopt;
  const unsigned char c = *first;
  if (c == kCtrlC) return PromptKey{Kind::kEscape, {}};
  if (c == '\r' || c == '\n') return PromptKey{Kind::kEnter, {}};
  if (c == 0x7f || c == 0x08) return PromptKey{Kind::kBackspace, {}};
  if (c == kEsc) {
    auto next = read_byte(fd, static_cast<int>(kEscapeWait.count()));
    if (!next) return PromptKey{Kind::kEscape, {}};
    if (*next != '[' && *next != 'O') return PromptKey{Kind::kOther, {}};  // Alt and a key
    // CSI: parameters and intermediates, then one final byte; SS3: one byte.
    unsigned char final = 0;
    for (;;) {
      auto b = read_byte(fd, static_cast<int>(kEscapeWait.count()));
      if (!b) return PromptKey{Kind::kOther, {}};
      if (*next == 'O' || (*b >= 0x40 && *b <= 0x7e)) {
        final = *b;
        break;
      }
    }
    if (final == 'A') return PromptKey{Kind::kUp, {}};
    if (final == 'B') return PromptKey{Kind::kDown, {}};
    return PromptKey{Kind::kOther, {}};
  }
  if (c >= 0x20 && c < 0x7f) return PromptKey{Kind::kText, std::string(1, static_cast<char>(c))};
  const std::size_t len = utf8_sequence_length(c);
  if (len < 2) return PromptKey{Kind::kOther, {}};
  std::string ch(1, static_cast<char>(c));
  while (ch.size() < len) {
    auto b = read_byte(fd, static_cast<int>(kEscapeWait.count()));
    if (!b) return PromptKey{Kind::kOther, {}};
    ch.push_back(static_cast<char>(*b));
  }
  if (!is_valid_utf8(ch)) return PromptKey{Kind::kOther, {}};
  std::size_t at = 0;
  auto cp = utf8_decode_at(ch, at);
  // Controls and format characters of the upper planes are no text.
  if (!cp || (*cp >= 0x80 && *cp < 0xa0)) return PromptKey{Kind::kOther, {}};
  return PromptKey{Kind::kText, ch};
}

namespace {

// The next key; when the terminal can give none, the prompt's line is
// ended so that what follows starts on a line of its own.
std::optional<PromptKey> next_key(PromptTerminal t) {
  auto key = read_prompt_key(t.in);
  if (!key) put(t.out, "\r\n");
  return key;
}

// The list for a terminal that takes no escape sequences: the items once,
// then one line naming the highlighted item, redrawn in place.
Result<std::size_t, PromptEnd> plain_select(std::string_view question,
                                            const std::vector<std::string>& items,
                                            std::size_t highlighted, PromptTerminal t,
                                            TerminalSize size) {
  const std::size_t item_columns = size.cols > 3 ? size.cols - 3 : 1;
  std::string list = question_line(question, size.cols) + "\r\n";
  for (const auto& item : items) list += "  " + fit_width(item, item_columns) + "\r\n";
  put(t.out, list);
  std::size_t at = std::min(highlighted, items.size() - 1);
  PlainLine line;
  auto draw = [&] { put(t.out, line.redraw(std::string(kMark) + fit_width(items[at], item_columns))); };
  draw();
  for (;;) {
    auto key = next_key(t);
    if (!key) return fail(PromptEnd::kFailed);
    switch (key->kind) {
      case PromptKey::Kind::kUp:
        if (at > 0) --at;
        draw();
        break;
      case PromptKey::Kind::kDown:
        if (at + 1 < items.size()) ++at;
        draw();
        break;
      case PromptKey::Kind::kEnter:
        put(t.out, "\r\n");
        return at;
      case PromptKey::Kind::kEscape:
        put(t.out, line.redraw("") + "\r");
        return fail(PromptEnd::kLeft);
      default:
        break;
    }
  }
}

}  // namespace

Result<std::size_t, PromptEnd> select_prompt(std::string_view question,
                                             const std::vector<std::string>& items,
                                             std::size_t highlighted, PromptTerminal t) {
  if (items.empty()) return fail(PromptEnd::kFailed);
  RawMode raw(t);
  if (!raw.ok()) return fail(PromptEnd::kFailed);
  const TerminalSize size = size_of(t.out);
  const TerminalOutput style = terminal_output(t.out);
  const std::size_t item_columns = size.cols > 3 ? size.cols - 3 : 1;
  if (!style.escapes) return plain_select(question, items, highlighted, t, size);
  // Every line fits the width, and the list the height, so the cursor
  // arithmetic below never meets a wrapped line or a scrolled-off one.
  const std::size_t visible = std::min(items.size(), size.rows > 2 ? size.rows - 2 : 1);
  std::size_t at = std::min(highlighted, items.size() - 1);
  std::size_t first = at >= visible ? at - visible + 1 : 0;

  auto draw_items = [&] {
    std::string out;
    for (std::size_t i = first; i < first + visible; ++i) {
      out += kClearLine;
      const std::string item = fit_width(items[i], item_columns);
      if (i == at) {
        out += kMark;
        out += style.colour ? std::string(kReverse) + item + std::string(kPlain) : item;
      } else {
        out += "  " + item;
      }
      if (i + 1 < first + visible) out += "\r\n";
    }
    return out;
  };
  auto up = [](std::size_t lines) {
    return lines == 0 ? std::string() : "\x1b[" + std::to_string(lines) + "A";
  };

  put(t.out, std::string(kHideCursor) + question_line(question, size.cols) + "\r\n" + draw_items());
  auto finish = [&](std::string_view last_line) {
    put(t.out, up(visible) + std::string(kClearBelow) + std::string(last_line) +
                   std::string(kShowCursor));
  };
  for (;;) {
    auto key = read_prompt_key(t.in);
    if (!key) {
      finish("");
      return fail(PromptEnd::kFailed);
    }
    switch (key->kind) {
      case PromptKey::Kind::kUp:
      case PromptKey::Kind::kDown:
        if (key->kind == PromptKey::Kind::kUp && at > 0) --at;
        if (key->kind == PromptKey::Kind::kDown && at + 1 < items.size()) ++at;
        if (at < first) first = at;
        if (at >= first + visible) first = at - visible + 1;
        put(t.out, up(visible - 1) + draw_items());
        break;
      case PromptKey::Kind::kEnter:
        finish(question_line(question, size.cols) + " " +
               fit_width(items[at], item_columns) + "\r\n");
        return at;
      case PromptKey::Kind::kEscape:
        finish("");
        return fail(PromptEnd::kLeft);
      default:
        break;
    }
  }
}

Result<std::string, PromptEnd> text_prompt(std::string_view question,
                                           std::optional<std::string> hint, PromptTerminal t) {
  RawMode raw(t);
  if (!raw.ok()) return fail(PromptEnd::kFailed);
  const TerminalSize size = size_of(t.out);
  std::string shown(question);
  if (hint) shown += " (" + *hint + ")";
  // The question takes at most two thirds of the line; the answer shows its
  // end in the rest, so the line never wraps and can be redrawn in place.
  const std::string prefix = question_line(shown, size.cols * 2 / 3 + 3) + " " + std::string(kMark);
  const std::size_t room = size.cols > text_width(prefix) + 1 ? size.cols - text_width(prefix) - 1 : 1;
  std::string answer;
  const bool escapes = terminal_output(t.out).escapes;
  PlainLine plain;
  auto draw = [&] {
    const std::string line = prefix + last_columns(answer, room);
    put(t.out, escapes ? std::string(kClearLine) + line : plain.redraw(line));
  };
  draw();
  for (;;) {
    auto key = next_key(t);
    if (!key) return fail(PromptEnd::kFailed);
    switch (key->kind) {
      case PromptKey::Kind::kText:
        answer += key->text;
        draw();
        break;
      case PromptKey::Kind::kBackspace:
        if (!answer.empty()) {
          std::size_t cut = answer.size() - 1;
          while (cut > 0 && (static_cast<unsigned char>(answer[cut]) & 0xc0) == 0x80) --cut;
          answer.erase(cut);
          draw();
        }
        break;
      case PromptKey::Kind::kEnter:
        put(t.out, "\r\n");
        return answer;
      case PromptKey::Kind::kEscape:
        put(t.out, escapes ? std::string(kClearLine) : plain.redraw("") + "\r");
        return fail(PromptEnd::kLeft);
      default:
        break;
    }
  }
}

Result<bool, PromptEnd> yes_no_prompt(std::string_view question, bool default_yes,
                                      PromptTerminal t) {
  RawMode raw(t);
  if (!raw.ok()) return fail(PromptEnd::kFailed);
  // Nothing here is redrawn, so a long question may wrap.
  put(t.out, "? " + std::string(question) + (default_yes ? " [Y/n] " : " [y/N] "));
  for (;;) {
    auto key = next_key(t);
    if (!key) return fail(PromptEnd::kFailed);
    std::optional<bool> answer;
    if (key->kind == PromptKey::Kind::kEnter) answer = default_yes;
    if (key->kind == PromptKey::Kind::kText && (key->text == "y" || key->text == "Y")) answer = true;
    if (key->kind == PromptKey::Kind::kText && (key->text == "n" || key->text == "N"))
      answer = false;
    if (key->kind == PromptKey::Kind::kEscape) {
      put(t.out, "no\r\n");
      return fail(PromptEnd::kLeft);
    }
    if (answer) {
      put(t.out, std::string(*answer ? "yes" : "no") + "\r\n");
      return *answer;
    }
  }
}

}  // namespace quarlo::cli
