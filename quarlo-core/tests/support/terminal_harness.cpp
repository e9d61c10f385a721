#include "support/terminal_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/spawn.h"

namespace quarlo::test {

// ---- tmux ------------------------------------------------------------------------

TmuxTerminal::TmuxTerminal() : socket_(dir_.file("tmux.sock")) {}

TmuxTerminal::~TmuxTerminal() { (void)tmux({"kill-server"}); }

ProcessResult TmuxTerminal::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Never the test runner's own tmux, should it run inside one.
  return run_process(argv, {{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}});
}

void TmuxTerminal::open(const std::string& name, const std::string& command, int cols, int rows) {
  auto r = tmux({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y",
                 std::to_string(rows), command});
  ASSERT_EQ(r.status, 0) << r.err;
}

void TmuxTerminal::keys(const std::string& name, const std::vector<std::string>& keys,
                        bool literal) {
  std::vector<std::string> args = {"send-keys", "-t", name};
  if (literal) args.push_back("-l");
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = tmux(args);
  EXPECT_EQ(r.status, 0) << r.err;
}

std::string TmuxTerminal::screen(const std::string& name) {
  return tmux({"capture-pane", "-p", "-t", name}).out;
}

std::string TmuxTerminal::screen_styled(const std::string& name) {
  return tmux({"capture-pane", "-e", "-p", "-t", name}).out;
}

std::string TmuxTerminal::history(const std::string& name) {
  return tmux({"capture-pane", "-p", "-S", "-", "-t", name}).out;
}

bool TmuxTerminal::wait_screen(const std::string& name, std::string_view needle,
                               std::chrono::milliseconds timeout) {
  bool seen = wait_until([&] { return screen(name).find(needle) != std::string::npos; }, timeout);
  if (!seen) ADD_FAILURE() << "never on screen: " << needle << "\n" << screen(name);
  return seen;
}

std::string TmuxTerminal::format(const std::string& name, const std::string& fmt) {
  auto out = tmux({"display-message", "-p", "-t", name, fmt}).out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool TmuxTerminal::wait_format(const std::string& name, const std::string& fmt,
                               const std::string& value, std::chrono::milliseconds timeout) {
  bool seen = wait_until([&] { return format(name, fmt) == value; }, timeout);
  if (!seen) ADD_FAILURE() << fmt << " is " << format(name, fmt) << ", not " << value;
  return seen;
}

void TmuxTerminal::resize(const std::string& name, int cols, int rows) {
  auto r =
      tmux({"resize-window", "-t", name, "-x", std::to_string(cols), "-y", std::to_string(rows)});
  EXPECT_EQ(r.status, 0) << r.err;
}

std::optional<termios> TmuxTerminal::settings(const std::string& name) {
  UniqueFd tty(::open(format(name, "#{pane_tty}").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios t{};
  if (!tty || ::tcgetattr(tty.get(), &t) != 0) return std::nullopt;
  return t;
}

pid_t TmuxTerminal::wait_child(const std::string& name, std::chrono::milliseconds timeout) {
  pid_t shell = static_cast<pid_t>(std::stol("0" + format(name, "#{pane_pid}")));
  pid_t child = 0;
  wait_until([&] { return (child = first_child(shell)) > 0; }, timeout);
  if (child <= 0) ADD_FAILURE() << "nothing runs in " << name;
  return child;
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ---- a program on a pseudo-terminal ------------------------------------------------

PtyProcess::PtyProcess(const std::vector<std::string>& argv, std::uint16_t cols,
                       std::uint16_t rows) {
  auto pty = open_pty(cols, rows);
  auto err = make_pipe();
  if (!pty || !err) {
    ADD_FAILURE() << "no pseudo-terminal or pipe";
    return;
  }
  pty_master_ = std::move(pty->master);
  pty_slave_ = std::move(pty->slave);
  SpawnOptions so;
  so.argv = argv;
  so.stdin_fd = pty_slave_.get();
  so.stdout_fd = pty_slave_.get();
  so.stderr_fd = err->write.get();
  auto pid = spawn_process(so);
  if (!pid) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << pid.error();
    return;
  }
  pid_ = *pid;
  err_ = std::move(err->read);
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  drain_ = std::thread([this] {
    pollfd fds[2] = {{pty_master_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(pty_master_.get(), buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      drawn_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit_status(pid_);
  }
  if (drain_.joinable()) {
    std::uint64_t one = 1;
    (void)write_all(stop_.get(), &one, sizeof one);
    drain_.join();
  }
}

void PtyProcess::type(std::string_view bytes) {
  EXPECT_TRUE(write_all(pty_master_.get(), bytes.data(), bytes.size()));
}

std::string PtyProcess::drawn() const {
  std::lock_guard lock(mu_);
  return drawn_;
}

bool PtyProcess::wait_drawn(std::string_view needle, std::chrono::milliseconds timeout) {
  bool seen = wait_until([&] { return drawn().find(needle) != std::string::npos; }, timeout);
  if (!seen) ADD_FAILURE() << "never drawn: " << needle;
  return seen;
}

std::optional<int> PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  std::optional<int> status;
  wait_until(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  if (status) reaped_ = true;
  return status;
}

std::string PtyProcess::err() {
  std::string out;
  if (!err_) return out;
  pollfd p{err_.get(), POLLIN, 0};
  char buf[4096];
  while (::poll(&p, 1, 2000) > 0) {
    ssize_t n = ::read(err_.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// ---- a terminal for this process -------------------------------------------------

LocalPty::LocalPty(std::uint16_t cols, std::uint16_t rows) {
  auto pty = open_pty(cols, rows);
  if (!pty) {
    ADD_FAILURE() << "no pseudo-terminal: " << pty.error();
    return;
  }
  pty_ = std::move(*pty);
  EXPECT_EQ(::tcgetattr(slave(), &before_), 0);
  drain_ = std::thread([this] {
    pollfd p{master(), POLLIN, 0};
    char buf[4096];
    while (!done_) {
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master(), buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      drawn_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

LocalPty::~LocalPty() { hang_up(); }

void LocalPty::type(std::string_view bytes) {
  EXPECT_TRUE(write_all(master(), bytes.data(), bytes.size()));
}

std::string LocalPty::drawn() const {
  std::lock_guard lock(mu_);
  return drawn_;
}

std::string LocalPty::drawn_once(std::string_view needle) {
  EXPECT_TRUE(wait_until([&] { return drawn().find(needle) != std::string::npos; }))
      << testing::PrintToString(needle) << " never drawn:\n" << testing::PrintToString(drawn());
  return drawn();
}

std::string LocalPty::drawn_at_least(std::size_t size) {
  EXPECT_TRUE(wait_until([&] { return drawn().size() >= size; }))
      << "only " << testing::PrintToString(drawn());
  return drawn();
}

termios LocalPty::settings() const {
  termios now{};
  EXPECT_EQ(::tcgetattr(slave(), &now), 0);
  return now;
}

bool LocalPty::settings_as_before() const {
  termios now{};
  return ::tcgetattr(slave(), &now) == 0 && same_settings(now, before_);
}

void LocalPty::hang_up() {
  done_ = true;
  if (drain_.joinable()) drain_.join();
  pty_.master.reset();
}

}  // namespace quarlo::test
