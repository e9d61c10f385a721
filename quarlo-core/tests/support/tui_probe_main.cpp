// quarlo-tui-probe: the full-screen terminal toolkit as a program, set up
// as `quarlo` sets itself up, for tests that watch it from a real terminal
// (tmux) or a pseudo-terminal.
//
// Without an option it opens the screen and draws a panel titled "Probe":
// the size on its first row ("size 80x24"), then one row per key it read,
// numbered ("key 3: PageUp"). It draws again only for a key or a resize,
// and quits on q. The options end it otherwise, each once the screen is
// drawn and a first key has come:
//   --abort-after-open        abort() (SIGABRT)
//   --throw-after-open        an exception no one catches
//   --restore-on-key          restore_terminal, then wait until standard
//                             input ends, writing nothing more
//   --restore-closed-stdout   close standard output, restore_terminal, and
//                             say "restored" on standard error
// A failure to open prints "probe: cannot open: <why>" and ends with 1.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_output.h"
#include "support/key_names.h"
#include "tui/drawing.h"
#include "tui/term/terminal.h"

namespace {

using namespace quarlo::cli;
using namespace quarlo::cli::tui;

// Long enough that only a key or a resize ends a wait: every redraw the
// tests see comes from an event.
constexpr std::chrono::milliseconds kWait{60'000};

void paint(Buffer& buf, const std::vector<std::string>& keys, std::string_view last_row = {}) {
  const Rect area = buf.area();
  const Block box = panel_block("Probe");
  box.draw(buf, area);
  const Rect inner = Block::inner(area);
  Text lines;
  lines.emplace_back("size " + std::to_string(area.width) + "x" + std::to_string(area.height));
  const std::size_t room = inner.height > 1 ? inner.height - 1u : 0;
  const std::size_t first = keys.size() > room ? keys.size() - room : 0;
  for (std::size_t i = first; i < keys.size(); ++i)
    lines.emplace_back("key " + std::to_string(i + 1) + ": " + keys[i]);
  draw_paragraph(buf, inner, lines, Wrap::kNone);
  if (!last_row.empty() && last_row.size() <= area.width)
    buf.set_string(static_cast<std::uint16_t>(area.width - last_row.size()),
                   static_cast<std::uint16_t>(area.height - 1), last_row, {});
}

std::optional<KeyEvent> next_key(Terminal& t) {
  for (;;) {
    auto e = t.poll_event(kWait);
    if (e && e->kind == TerminalEvent::Kind::kKey) return e->key;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  install_internal_failure_handler();
  const std::string mode = argc > 1 ? argv[1] : "";

  auto opened = Terminal::open();
  if (!opened) {
    restore_terminal();
    cli_err("probe: cannot open: " + opened.error() + "\n");
    return 1;
  }
  Terminal& term = **opened;
  std::vector<std::string> keys;
  // In --restore-on-key the frame ends with "ready" in the bottom row's
  // last cells, so a test knows where the frame's bytes end.
  const std::string_view ready = mode == "--restore-on-key" ? "ready" : "";
  (void)term.draw([&](Buffer& b) { paint(b, keys, ready); });

  if (!mode.empty()) {
    (void)next_key(term);
    if (mode == "--abort-after-open") std::abort();
    if (mode == "--throw-after-open") throw std::runtime_error("probe failure");
    if (mode == "--restore-closed-stdout") ::close(STDOUT_FILENO);
    restore_terminal();
    if (mode == "--restore-closed-stdout") {
      cli_err("restored\n");
      return 0;
    }
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }

  for (;;) {
    auto e = term.poll_event(kWait);
    if (e && e->kind == TerminalEvent::Kind::kKey) {
      if (e->key.is_char(U'q') && e->key.mods == 0) break;
      keys.push_back(quarlo::test::key_name(e->key));
    }
    (void)term.draw([&](Buffer& b) { paint(b, keys); });
  }
  restore_terminal();
  return 0;
}
