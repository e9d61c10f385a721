// The session environment: the PATH merge, the terminfo folder, the locale
// rule, the login-shell probe, and what a real session host's child sees.
#include "session_host/spawn_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "lib/env.h"
#include "lib/files.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

TEST(SpawnEnv, PathMerge) {
  EXPECT_EQ(merge_path_lists("/opt/homebrew/bin:/usr/bin", "/usr/bin::/bin:/usr/bin"),
            "/opt/homebrew/bin:/usr/bin:/bin");
  EXPECT_EQ(merge_path_lists("/a", ""), "/a");
  EXPECT_EQ(merge_path_lists("::", "/b:/b"), "/b");
}

TEST(SpawnEnv, SystemTerminfo) {
  EXPECT_EQ(with_system_terminfo(""), ":/usr/share/terminfo");
  EXPECT_EQ(with_system_terminfo("/x"), "/x:/usr/share/terminfo");
  EXPECT_EQ(with_system_terminfo("/a:/usr/share/terminfo:/b"), "/a:/usr/share/terminfo:/b");
  EXPECT_EQ(with_system_terminfo("/usr/share/terminfo/"), "/usr/share/terminfo/:/usr/share/terminfo");
}

TEST(SpawnEnv, LocaleOnlyWhenInstalled) {
  auto r = run_process({"/bin/sh", "-c", "locale -a"});
  std::istringstream in(r.out);
  std::string l;
  bool en_us = false;
  while (std::getline(in, l)) en_us = en_us || l == "en_US.utf8" || l == "en_US.UTF-8";
  EXPECT_EQ(session_locale(), en_us ? "en_US.UTF-8" : "C.UTF-8");
}

class FakeShell {
 public:
  explicit FakeShell(const std::string& body) : path_(dir_.file("shell")) {
    put_file(path_, "#!/bin/sh\n" + body, 0700);
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

TEST(SpawnEnv, ProbeReadsTheMarkedPath) {
  // A login shell whose profile greets and sets its own PATH, then runs the
  // probe's command as given.
  FakeShell shell(
      "[ \"$1\" = -lc ] || exit 1\n"
      "echo 'Welcome back'\n"
      "PATH=' /opt/fake/bin:/usr/bin\n'\n"
      "eval \"$2\"\n"
      "echo trailing noise\n");
  ScopedEnv s("SHELL", shell.path());
  EXPECT_EQ(probe_login_shell_path(), "/opt/fake/bin:/usr/bin");
}

TEST(SpawnEnv, ProbeGivesNothingWhenTheShellFails) {
  {
    ScopedEnv s("SHELL", "");
    EXPECT_EQ(probe_login_shell_path(), std::nullopt);
  }
  {
    FakeShell quiet("echo no markers here\n");
    ScopedEnv s("SHELL", quiet.path());
    EXPECT_EQ(probe_login_shell_path(), std::nullopt);
  }
  {
    FakeShell empty("printf '__QUARLO_PATH_BEGIN__  __QUARLO_PATH_END__'\n");
    ScopedEnv s("SHELL", empty.path());
    EXPECT_EQ(probe_login_shell_path(), std::nullopt);
  }
}

TEST(SpawnEnv, ProbeGivesUpOnAHangingProfile) {
  TempDir dir;
  const std::string pid_file = dir.file("pid");
  FakeShell hang("echo $$ > " + pid_file + "\nexec sleep 60\n");
  ScopedEnv s("SHELL", hang.path());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_login_shell_path(), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
  // Killed and reaped: no process of that id is left.
  auto pid = std::stoi(file_text(pid_file));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SpawnEnv, SessionChildGetsTheLoginShellPathFirst) {
  TempHome home;
  FakeShell shell("PATH=/opt/homebrew/bin:/usr/bin\neval \"$2\"\n");
  const std::string env_file = home.path() + "/env.txt";
  RunningHost host({.id = "p1",
                    .command = "env > env.tmp && mv env.tmp env.txt; exec sleep 600",
                    .env = {{"SHELL", shell.path()}, {"PATH", "/usr/bin::/bin:/usr/bin"}}});
  ASSERT_TRUE(wait_until([&] { return ::access(env_file.c_str(), F_OK) == 0; }));
  std::istringstream in(file_text(env_file));
  std::string line, path;
  while (std::getline(in, line))
    if (line.rfind("PATH=", 0) == 0) path = line.substr(5);
  EXPECT_EQ(path, "/opt/homebrew/bin:/usr/bin:/bin");
}

TEST(SpawnEnv, NativeSessionEnvCleansMarkers) {
  ScopedEnv a("TMUX", "x"), b("TMUX_PANE", "%2"), c("QUARLO_NATIVE_SESSION", "s"),
      d("LANG", ""), e("LC_ALL", std::nullopt), f("TERMINFO_DIRS", std::nullopt);
  auto env = native_session_env();
  EXPECT_EQ(env.count("TMUX"), 0u);
  EXPECT_EQ(env.count("TMUX_PANE"), 0u);
  EXPECT_EQ(env.count("QUARLO_NATIVE_SESSION"), 0u);
  EXPECT_EQ(env.at("LANG"), "");
  EXPECT_EQ(env.at("LC_ALL"), session_locale());
  EXPECT_EQ(env.at("TERMINFO_DIRS"), ":/usr/share/terminfo");
  EXPECT_EQ(env.at("HOME"), *env_get("HOME"));
}

}  // namespace
}  // namespace quarlo::test
