// The program's window, quit and restart under an X server of its own:
// closing only hides, a second launch shows the window again, destruction
// ends the program after its exit path, quit asks first, and a restart
// leaves a fresh process that inherited nothing of the old one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "desktop_harness.h"
#include "support/daemon_process.h"
#include "support/http_client.h"

namespace quarlo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint32_t x_id(const WindowInfo& w) { return static_cast<std::uint32_t>(std::stoul(w.id, nullptr, 16)); }

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether a daemon answers /health on the port.
bool answers(std::uint16_t port) {
  try {
    return http_get(port, "/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// The targets of a process's descriptors: "socket:[…]", "/dev/pts/3", ….
std::set<std::string> descriptor_targets(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

bool is_socket_or_terminal(const std::string& target) {
  return target.starts_with("socket:") || target.starts_with("/dev/pts/") || target == "/dev/ptmx";
}

class ShellExit : public testing::Test {
 protected:
  void SetUp() override {
    if (!desk_.ok()) GTEST_SKIP() << desk_.why();
  }

  std::string lifecycle() const {
    return file_text(desk_.home() + "/.local/state/com.orvane.quarlo.desktop/lifecycle.log");
  }

  bool mapped(const char* name) const {
    auto w = desk_.window_named(name);
    return w && w->viewable;
  }

  bool unmapped(const char* name) const {
    auto r = run_process({"xwininfo", "-name", name}, {{"DISPLAY", desk_.display()}});
    return r.status == 0 && r.out.find("Map State: IsUnMapped") != std::string::npos;
  }

  void key(const std::string& window_id, const char* keys) {
    desk_.run_x({"xdotool", "windowfocus", "--sync", window_id, "key", keys});
  }

  DesktopDesk desk_;
};

TEST_F(ShellExit, ClosingHidesAndASecondLaunchShowsTheWindowAgain) {
  // A daemon of the test's own on the desk's port: the program leaves it to
  // run on its own.
  DaemonProcess daemon(desk_.home(), {.args = {"--port", std::to_string(desk_.port())}, .pick_port = false});
  DesktopProcess app(desk_);
  auto win = app.wait_window();
  ASSERT_TRUE(win);

  // The window manager's close.
  desk_.x().send_delete_window(x_id(*win));
  EXPECT_TRUE(wait_until([&] { return unmapped("Quarlo"); })) << app.errors();
  EXPECT_FALSE(app.ended());
  EXPECT_TRUE(answers(desk_.port()));

  // A second launch reaches the first and ends.
  const auto start = Clock::now();
  DesktopProcess second(desk_);
  EXPECT_EQ(second.wait_exit(60s), 0) << second.errors();
  std::cout << "the second launch ended after " << ms_since(start) << " ms\n";
  EXPECT_TRUE(wait_until([&] { return mapped("Quarlo"); })) << app.errors();
  EXPECT_FALSE(app.ended());

  // Ctrl+W is a close request too.
  key(win->id, "ctrl+w");
  EXPECT_TRUE(wait_until([&] { return unmapped("Quarlo"); })) << app.errors();
  EXPECT_FALSE(app.ended());
  EXPECT_TRUE(answers(desk_.port()));

  const std::string log = lifecycle();
  const std::string close_line = "window close \u2192 hide (app and daemon keep running)";
  auto first = log.find(close_line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(close_line, first + 1), std::string::npos) << log;
  EXPECT_EQ(app.terminate(), 0);
  // The daemon the program found running was not the program's to stop.
  EXPECT_TRUE(answers(desk_.port()));
}

TEST_F(ShellExit, DestroyingTheWindowEndsTheProgramAfterItsExitPath) {
  const std::string status_file = desk_.home() + "/.quarlo/remote-status.json";
  put_file(status_file, R"({"state":"off","reason":"x"})");
  DesktopProcess app(desk_);
  auto win = app.wait_window();
  ASSERT_TRUE(win);
  // The daemon runs inside the program.
  ASSERT_TRUE(wait_until([&] { return answers(desk_.port()); })) << app.errors();

  desk_.x().destroy_window(x_id(*win));
  EXPECT_EQ(app.wait_exit(60s), 0) << app.errors();
  EXPECT_NE(lifecycle().find("window DESTROYED \u2014 this is what quits the app"), std::string::npos)
      << lifecycle();
  EXPECT_NE(::access(status_file.c_str(), F_OK), 0) << "remote-status.json outlived the exit path";
  EXPECT_FALSE(answers(desk_.port()));
}

TEST_F(ShellExit, QuitAsksFirstAndEndsWithZero) {
  DesktopProcess app(desk_);
  auto win = app.wait_window();
  ASSERT_TRUE(win);

  key(win->id, "ctrl+q");
  std::optional<WindowInfo> dialog;
  ASSERT_TRUE(wait_until([&] {
    dialog = desk_.window_named("Quit Quarlo?");
    return dialog && dialog->viewable;
  })) << app.errors();
  // Escape answers no: the dialog goes, the program stays.
  key(dialog->id, "Escape");
  EXPECT_TRUE(wait_until([&] { return !mapped("Quit Quarlo?"); }));
  EXPECT_FALSE(app.ended());
  EXPECT_NE(lifecycle().find("quit CANCELLED by the user \u2014 daemon keeps running"), std::string::npos)
      << lifecycle();

  // Again, and Enter confirms.
  key(win->id, "ctrl+q");
  ASSERT_TRUE(wait_until([&] {
    dialog = desk_.window_named("Quit Quarlo?");
    return dialog && dialog->viewable;
  })) << app.errors();
  const auto start = Clock::now();
  key(dialog->id, "Return");
  EXPECT_EQ(app.wait_exit(60s), 0) << app.errors();
  std::cout << "the program ended " << ms_since(start) << " ms after the confirmation\n";
  const std::string log = lifecycle();
  EXPECT_NE(log.find("quit prompt already open \u2014 ignoring the duplicate"), std::string::npos) << log;
  EXPECT_NE(log.find("quit confirmed by the user"), std::string::npos) << log;
}

// Restarts from the page when the test clicks it; says when it listens.
constexpr const char* kRestartOnClick = R"JS(
  document.addEventListener("click", () => quarlo.shell("restart"), { once: true });
  return "listening";
)JS";

TEST_F(ShellExit, TheRestartLeavesAFreshProcessWithNothingOfTheOld) {
  DesktopProcess app(desk_, {.script = kRestartOnClick});
  auto win = app.wait_window();
  ASSERT_TRUE(win);
  auto ready = app.next_result();
  ASSERT_TRUE(ready);
  ASSERT_EQ((*ready)["value"], "listening") << ready->dump();
  const pid_t old_pid = app.pid();
  std::set<std::string> inherited;
  for (const auto& t : descriptor_targets(old_pid))
    if (is_socket_or_terminal(t)) inherited.insert(t);
  ASSERT_FALSE(inherited.empty());

  const auto start = Clock::now();
  desk_.run_x({"xdotool", "mousemove", std::to_string(win->x + win->width / 2),
               std::to_string(win->y + win->height / 2), "click", "1"});
  EXPECT_EQ(app.wait_exit(60s), 0) << app.errors();
  pid_t new_pid = 0;
  EXPECT_TRUE(wait_until([&] {
    auto w = desk_.window_named("Quarlo");
    if (!w || !w->viewable) return false;
    auto r = run_process({"xprop", "-id", w->id, "_NET_WM_PID"}, {{"DISPLAY", desk_.display()}});
    auto at = r.out.find(" = ");
    if (r.status != 0 || at == std::string::npos) return false;
    new_pid = std::atoi(r.out.c_str() + at + 3);
    return new_pid > 0 && new_pid != old_pid;
  })) << app.errors();
  std::cout << "the new window showed " << ms_since(start) << " ms after the request\n";
  ASSERT_GT(new_pid, 0);
  EXPECT_TRUE(alive(new_pid));
  EXPECT_FALSE(alive(old_pid));
  for (const auto& t : descriptor_targets(new_pid)) EXPECT_FALSE(inherited.contains(t)) << t;
  // The copy starts from the launch's environment, not from what the daemon
  // inside the old one wrote into its own.
  const std::string environ = file_text("/proc/" + std::to_string(new_pid) + "/environ");
  EXPECT_NE(environ.find(std::string("PORT=") + std::to_string(desk_.port()) + '\0'), std::string::npos);
  EXPECT_EQ(environ.find("QUARLO_RELAY_PLAINTEXT="), std::string::npos);
  EXPECT_EQ(app.errors().find("CRITICAL"), std::string::npos) << app.errors();
}

}  // namespace
}  // namespace quarlo::test
