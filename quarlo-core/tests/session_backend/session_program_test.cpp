// Which program hosts sessions, the attach commands, the once-only login-shell
// probe behind them, and that no descriptor of ours reaches a session host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/env.h"
#include "lib/files.h"
#include "session_backend/native.h"
#include "session_host/spawn_env.h"
#include "support/daemon_process.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

TEST(SessionProgram, AvailabilityFollowsTheVariable) {
  test::TempDir dir;
  test::put_file(dir.file("host"), "#!/bin/sh\n", 0700);
  struct Case {
    std::optional<std::string> bin;
    bool available;
  };
  const std::vector<Case> cases = {
      {dir.file("host"), true},
      {dir.path(), false},           // a folder
      {dir.file("missing"), false},  // nothing there
      {"", false},                   // empty is unset: this is no command-line program
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv bin("QUARLO_SESSION_HOST_BIN", c.bin);
    EXPECT_EQ(session_host_available(), c.available) << c.bin.value_or("(unset)");
  }
  test::ScopedEnv bin("QUARLO_SESSION_HOST_BIN", dir.file("host"));
  EXPECT_EQ(session_host_program(), dir.file("host"));
}

TEST(SessionProgram, TheCommandLineProgramHostsWithItself) {
  // In a child, so the flag stays unset for the rest of this process.
  auto got = test::race_processes(1, [] {
    test::ScopedEnv unset("QUARLO_SESSION_HOST_BIN", std::nullopt);
    set_running_as_cli();
    std::string out = session_host_available() ? "yes " : "no ";
    out += session_host_program();
    test::ScopedEnv folder("QUARLO_SESSION_HOST_BIN", "/");
    out += session_host_available() ? " yes" : " no";
    return out;
  });
  ASSERT_EQ(got.size(), 1u);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(got[0], "yes " + std::string(self, static_cast<std::size_t>(n)) + " no");
}

TEST(SessionProgram, ReplacedExecutableIsFoundAgain) {
  test::TempDir dir;
  test::put_file(dir.file("quarlo"), "#!/bin/sh\n", 0700);
  test::TempDir elsewhere;
  test::put_file(elsewhere.file("quarlo"), "#!/bin/sh\n", 0700);
  const std::string on_path = elsewhere.path();
  struct Case {
    std::optional<std::string> reported;
    std::string path_var;
    std::optional<std::string> resolved;
  };
  const std::vector<Case> cases = {
      {dir.file("quarlo"), "", dir.file("quarlo")},
      // Updated in place: the new file at the same path.
      {dir.file("quarlo") + " (deleted)", "", dir.file("quarlo")},
      // Removed: the program on the PATH, by its bare name.
      {dir.file("gone") + " (deleted)", on_path, "quarlo"},
      {dir.file("gone") + " (deleted)", "/nonexistent", std::nullopt},
      {dir.file("gone"), on_path, std::nullopt},
      {std::nullopt, on_path, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_own_executable(c.reported, c.path_var), c.resolved)
        << c.reported.value_or("(none)");
}

TEST(SessionProgram, AttachCommands) {
  test::ScopedEnv bin("QUARLO_SESSION_HOST_BIN", test::quarlo_bin());
  test::ScopedEnv term("TERM", "dumb");
  test::ScopedEnv tmux("TMUX", "/tmp/tmux-1/default,1,0");
  const std::string id64(64, 'a');

  auto embedded = embedded_attach_command(id64);
  ASSERT_TRUE(embedded.ok());
  EXPECT_EQ(embedded->argv, (std::vector<std::string>{test::quarlo_bin(), "native-attach",
                                                      "--embedded", "--", id64}));
  EXPECT_EQ(embedded->env.at("TERM"), "xterm-256color");
  EXPECT_EQ(embedded->env.count("TMUX"), 0u);
  EXPECT_EQ(embedded->env.at("HOME"), env_get("HOME").value_or(""));
  EXPECT_FALSE(embedded->cwd);

  auto native = native_attach_command("s-1_x");
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(native->argv, (std::vector<std::string>{test::quarlo_bin(), "native-attach", "s-1_x"}));

  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", std::string(65, 'a'), "caf\xc3\xa9"}) {
    ASSERT_FALSE(embedded_attach_command(bad).ok());
    EXPECT_EQ(embedded_attach_command(bad).error().text(), "unsafe session id: " + bad);
    EXPECT_EQ(native_attach_command(bad).error().text(), "unsafe session id: " + bad);
  }
  test::ScopedEnv none("QUARLO_SESSION_HOST_BIN", "/nonexistent/quarlo");
  ASSERT_FALSE(embedded_attach_command("s1").ok());
  EXPECT_TRUE(embedded_attach_command("s1").error().is<SessionEngineError::Unavailable>());
  EXPECT_TRUE(native_attach_command("s1").error().is<SessionEngineError::Unavailable>());
}

// The first session environment of a process waits for the login shell;
// a profile that hangs costs the deadline once, leaves no process behind, and
// the inherited PATH stands. (Each test runs in a process of its own, so
// this is the process's first probe.)
TEST(SessionProgram, HangingLoginShellIsProbedOnce) {
  test::TempDir dir;
  const std::string starts = dir.file("starts");
  test::put_file(dir.file("shell"),
                 "#!/bin/sh\necho $$ >> " + starts + "\nexec sleep 60\n", 0700);
  test::ScopedEnv shell("SHELL", dir.file("shell"));
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  test::ScopedEnv bin("QUARLO_SESSION_HOST_BIN", test::quarlo_bin());

  auto env = native_session_env();
  EXPECT_EQ(env.at("PATH"), "/usr/bin:/bin");
  auto cmd = embedded_attach_command("s1");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->env.at("PATH"), "/usr/bin:/bin");
  (void)native_session_env();

  const std::string pids = test::file_text(starts);
  ASSERT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;
  const pid_t pid = std::stoi(pids);
  // Reaped, not a zombie: the id names no process any more.
  EXPECT_NE(::kill(pid, 0), 0);
}

// A session host never holds a listening socket of the process that started
// it, even one opened without close-on-exec.
TEST(SessionProgram, HostKeepsNoListenerOfItsStarter) {
  test::TempHome home;
  const std::uint16_t port = test::free_loopback_port();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately inheritable
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  test::RunningHost host({.id = "fd1"});
  // The host may answer before its program has been forked.
  ASSERT_TRUE(test::wait_until([&] { return host.child_pid() > 0; }));
  ::close(listener);

  // The port is free again while the host and its child still run.
  UniqueFd again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(again.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << errno_text(errno);
  EXPECT_EQ(::kill(host.pid(), 0), 0);
}

}  // namespace
}  // namespace quarlo
