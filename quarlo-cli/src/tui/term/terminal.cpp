#include "tui/term/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "app/cli_output.h"

namespace quarlo::cli::tui {
namespace {

constexpr std::string_view kOpenScreen = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kRestoreScreen = "\x1b[?1049l\x1b[?25h";

// What the handlers need to put the terminal back: plain globals, as a
// signal handler may read nothing else. They are set before any handler
// that reads them is installed.
volatile sig_atomic_t g_have_saved = 0;  // g_saved holds the settings to return to
volatile sig_atomic_t g_open = 0;        // the screen is ours and not yet given back
volatile sig_atomic_t g_wake_fd = -1;    // where SIGWINCH writes its wake-up byte
termios g_saved{};
int g_in = -1;
int g_out = STDOUT_FILENO;
bool g_terminal_exists = false;

constexpr std::array kRestoringSignals = {SIGTERM, SIGHUP,  SIGINT, SIGQUIT, SIGSEGV,
                                          SIGBUS,  SIGFPE, SIGILL, SIGABRT};
std::array<struct sigaction, kRestoringSignals.size()> g_previous{};
std::array<bool, kRestoringSignals.size()> g_replaced{};
struct sigaction g_previous_winch {};

void restore_if_open() {
  if (g_open) restore_terminal();
}

void restore_then_reraise(int sig) {
  restore_if_open();
  ::signal(sig, SIG_DFL);
  // Pending while this handler runs; taken with its default effect (a core
  // dump, a status of 128 + sig) as soon as it returns. A fault raises
  // itself again on return anyway.
  ::raise(sig);
}

void wake_on_resize(int) {
  const int saved = errno;
  const int fd = g_wake_fd;
  if (fd >= 0) {
    const char one = 1;
    (void)!::write(fd, &one, 1);  // a full pipe already wakes the wait
  }
  errno = saved;
}

void install_handlers() {
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
    struct sigaction old {};
    ::sigaction(kRestoringSignals[i], nullptr, &old);
    g_previous[i] = old;
    g_replaced[i] = false;
    // A signal someone chose to ignore (nohup) stays ignored.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    struct sigaction mine {};
    mine.sa_handler = restore_then_reraise;
    sigemptyset(&mine.sa_mask);
    g_replaced[i] = ::sigaction(kRestoringSignals[i], &mine, nullptr) == 0;
  }
  struct sigaction winch {};
  winch.sa_handler = wake_on_resize;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &g_previous_winch);
}

void remove_handlers() {
  ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i)
    if (g_replaced[i]) ::sigaction(kRestoringSignals[i], &g_previous[i], nullptr);
  g_replaced.fill(false);
}

termios raw_settings(const termios& saved) {
  termios raw = saved;
  // Keys byte by byte, no echo, no signals from the keyboard (Ctrl-C is read
  // as a key), carriage return kept apart from line feed, output written as
  // it stands: the surface places every cell itself.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                        ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

int remaining_ms(KeyDecoder::Clock::time_point until, KeyDecoder::Clock::time_point now) {
  if (until <= now) return 0;
  // Rounded up: a wait that ends a little early would only spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace

void restore_terminal() {
  const int saved_errno = errno;
  if (g_have_saved && g_in >= 0) (void)::tcsetattr(g_in, TCSANOW, &g_saved);
  g_open = 0;
  ssize_t n;
  do {
    n = ::write(g_out, kRestoreScreen.data(), kRestoreScreen.size());
  } while (n < 0 && errno == EINTR);
  errno = saved_errno;
}

Terminal::Terminal(TerminalFds fds) : fds_(fds) { g_terminal_exists = true; }

Terminal::~Terminal() {
  // Also after a failed opening that had turned raw mode on: once the
  // globals below are cleared, nothing could give the settings back.
  if (g_open) restore_terminal();
  if (handlers_set_) {
    set_terminal_restorer(nullptr);
    remove_handlers();
  }
  // The descriptors may be closed and their numbers reused from now on: a
  // later restore_terminal touches only standard output.
  g_open = 0;
  g_have_saved = 0;
  g_in = -1;
  g_out = STDOUT_FILENO;
  g_wake_fd = -1;
  g_terminal_exists = false;
}

Result<std::unique_ptr<Terminal>, std::string> Terminal::open(TerminalFds fds) {
  if (g_terminal_exists) return fail("the full-screen view is open already");
  std::unique_ptr<Terminal> t(new Terminal(fds));
  termios saved{};
  if (::tcgetattr(fds.in, &saved) != 0) return fail(errno_text(errno));
  auto wake = make_pipe();
  if (!wake) return fail(wake.error());
  for (int fd : {wake->read.get(), wake->write.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  t->wake_read_ = std::move(wake->read);
  t->wake_write_ = std::move(wake->write);

  g_have_saved = 0;
  g_saved = saved;
  g_in = fds.in;
  g_out = fds.out;
  g_have_saved = 1;
  g_wake_fd = t->wake_write_.get();
  install_handlers();
  set_terminal_restorer(restore_if_open);
  t->handlers_set_ = true;
  // From here on the terminal may be half set up: on a failure the
  // destructor of `t` gives back what was changed.
  const termios raw = raw_settings(saved);
  if (::tcsetattr(fds.in, TCSANOW, &raw) != 0) return fail(errno_text(errno));
  g_open = 1;
  // What stdio still holds belongs before the screen.
  std::fflush(stdout);
  if (!write_all(fds.out, kOpenScreen.data(), kOpenScreen.size())) return fail(errno_text(errno));
  auto size = t->size();
  if (!size) return fail(size.error());
  t->surface_ = Surface(size->cols, size->rows);
  return t;
}

void Terminal::reopen() {
  if (g_have_saved) {
    const termios raw = raw_settings(g_saved);
    (void)::tcsetattr(fds_.in, TCSANOW, &raw);
  }
  g_open = 1;
  std::fflush(stdout);
  std::fflush(stderr);
  (void)write_all(fds_.out, kOpenScreen.data(), kOpenScreen.size());
  surface_.invalidate();
}

Result<TerminalSize, std::string> Terminal::size() const {
  winsize ws{};
  if (::ioctl(fds_.out, TIOCGWINSZ, &ws) != 0 && ::ioctl(fds_.in, TIOCGWINSZ, &ws) != 0)
    return fail(errno_text(errno));
  if (ws.ws_col == 0 || ws.ws_row == 0) return fail("the terminal reports no size");
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Status Terminal::draw(const std::function<void(Buffer&)>& paint) {
  auto size = this->size();
  if (!size) return fail(size.error());
  paint(surface_.begin_frame(size->cols, size->rows));
  out_.clear();
  surface_.flush(out_);
  if (!out_.empty() && !write_all(fds_.out, out_.data(), out_.size())) {
    const int err = errno;
    surface_.invalidate();
    return fail(errno_text(err));
  }
  return {};
}

std::optional<TerminalEvent> Terminal::poll_event(std::chrono::milliseconds timeout) {
  using Clock = KeyDecoder::Clock;
  const auto deadline = Clock::now() + timeout;
  bool waited = false;  // a time-out of 0 still reads what is there
  for (;;) {
    if (!ready_.empty()) {
      TerminalEvent e = ready_.front();
      ready_.pop_front();
      return e;
    }
    auto now = Clock::now();
    keys_.clear();
    decoder_.expire(now, keys_);
    for (const auto& k : keys_) ready_.push_back({TerminalEvent::Kind::kKey, k, {}});
    if (!ready_.empty()) continue;
    if (waited && now >= deadline) return std::nullopt;
    auto until = deadline;
    if (auto esc = decoder_.deadline(); esc && *esc < until) until = *esc;

    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {fds_.in, POLLIN, 0}};
    const int r = ::poll(fds, input_gone_ ? 1 : 2, remaining_ms(until, now));
    waited = true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) continue;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
      auto size = this->size();
      if (size) ready_.push_back({TerminalEvent::Kind::kResize, {}, *size});
    }
    if (!input_gone_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[kReadChunk];
      const ssize_t n = ::read(fds_.in, buf, sizeof buf);
      if (n > 0) {
        keys_.clear();
        decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)), Clock::now(), keys_);
        for (const auto& k : keys_) ready_.push_back({TerminalEvent::Kind::kKey, k, {}});
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The terminal hung up: from now on only the time-out and resizes
        // end a wait, so a caller that waits in a loop does not spin.
        input_gone_ = true;
      }
    }
  }
}

}  // namespace quarlo::cli::tui
