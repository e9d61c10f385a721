// Running the built `quarlo-desktop` for a test, under an X server and a
// session bus of the test's own.
//
// A DesktopDesk owns the Xvfb, the bus, a temporary HOME and a folder of
// stand-in programs put first on PATH; its `xdg-open` records each run's
// arguments (one file per run) instead of opening anything. A
// DesktopProcess is one launch on a desk: it is ended (SIGTERM, then
// SIGKILL after a while) when the object goes, so a failing test leaves
// nothing running.
//
//   test::DesktopDesk desk;
//   if (!desk.ok()) GTEST_SKIP() << desk.why();
//   test::DesktopProcess app(desk, {.script = "return document.title;"});
//   auto win = app.wait_window();
//   auto result = app.next_result();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/session_bus.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace quarlo::test {

// A window as `xwininfo` reports it.
struct WindowInfo {
  std::string id;  // "0x..."
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

class DesktopDesk {
 public:
  DesktopDesk();
  DesktopDesk(const DesktopDesk&) = delete;
  DesktopDesk& operator=(const DesktopDesk&) = delete;

  bool ok() const { return x_.ok() && bus_.ok(); }
  std::string why() const { return !x_.ok() ? x_.why() : bus_.why(); }
  Xvfb& x() { return x_; }
  const std::string& display() const { return x_.display(); }
  const std::string& home() const { return home_.path(); }
  // The daemon port of its launches (PORT); their in-process daemon listens
  // on loopback only.
  std::uint16_t port() const { return port_; }
  std::string stub_dir() const { return stubs_.path(); }

  // The environment a launch gets: the test's own, with DISPLAY, the bus,
  // GDK_BACKEND=x11, HOME, PATH (stand-ins first), PORT and
  // QUARLO_BIND_HOST=127.0.0.1 set, and the XDG base
  // folders unset so the desktop's folders lie under HOME.
  std::map<std::string, std::string> environment() const;

  // Arguments of each run of the stand-in `xdg-open` so far, in no order.
  std::vector<std::vector<std::string>> opened() const;
  // Waits until at least `n` runs were recorded.
  bool wait_opened(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Runs a program against the desk's display (xwininfo, xprop, xdotool,
  // import); its standard output, or a test failure.
  ProcessResult run_x(const std::vector<std::string>& argv) const;
  // The first window with this exact name, or nothing.
  std::optional<WindowInfo> window_named(const std::string& name) const;

 private:
  Xvfb x_;
  SessionBus bus_;
  TempDir home_;
  TempDir stubs_;
  TempDir opened_;
  std::uint16_t port_;
};

struct DesktopOptions {
  // Run after each page load (QUARLO_TEST_DESKTOP_SCRIPT); none: no hook.
  std::optional<std::string> script;
  // Changes to the launch's environment (nothing removes a variable).
  std::map<std::string, std::optional<std::string>> env;
  // Start it with standard input closed.
  bool close_stdin = false;
};

class DesktopProcess {
 public:
  DesktopProcess(DesktopDesk& desk, DesktopOptions options = {});
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until the window "Quarlo" is viewable; nothing after the limit.
  std::optional<WindowInfo> wait_window(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The next result of the test hook (the file renamed into place, read and
  // removed); nothing after the limit.
  std::optional<nlohmann::json> next_result(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Asks it to end (SIGTERM) and waits; its exit status, or -1 when it had
  // to be killed.
  int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits for it to end by itself; its exit status, or nothing after the
  // limit (it then still runs).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Whether it has ended (and is reaped).
  bool ended();

  // Its standard error so far.
  std::string errors() const;

 private:
  DesktopDesk& desk_;
  pid_t pid_ = -1;
  // Its process group: what it started (the web processes, a restarted
  // copy of itself) is ended with it, even once it is gone.
  pid_t group_ = -1;
  std::optional<int> status_;
  TempDir scratch_;
  std::string result_path_;
  std::string err_path_;
};

// The built `quarlo-desktop`.
std::string desktop_bin();

}  // namespace quarlo::test
