// Service control in-process: the unit and the property list, the installed
// port, the mechanism choice, the pid file and the direct-mode start.
#include "service/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lib/fd.h"
#include "lib/spawn.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

std::string fixture(const std::string& name) {
  return test::file_text(test::source_dir() + "/quarlo-core/tests/fixtures/cli/" + name);
}

TEST(ServiceControl, UnitEscapesWhatSystemdWouldRead) {
  test::ScopedEnv home("HOME", "/home/u%1");
  EXPECT_EQ(render_unit("/opt/q\"a\\b%c", 38790), fixture("quarlo.service"));
  EXPECT_EQ(unit_escape("a\\\"%b"), "a\\\\\\\"%%b");
}

TEST(ServiceControl, PropertyListEscapesEveryPathAndNeverStartsByItself) {
  test::ScopedEnv home("HOME", "/Users/a&b<c");
  const std::string plist = render_plist("/Apps/x&y<z/quarlo", 38788);
  EXPECT_NE(plist.find("<string>/Apps/x&amp;y&lt;z/quarlo</string>"), std::string::npos);
  EXPECT_NE(plist.find("<key>WorkingDirectory</key>\n    <string>/Users/a&amp;b&lt;c</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>HOME</key>\n        <string>/Users/a&amp;b&lt;c</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<string>/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/Users/a&amp;b&lt;c/"
                       ".local/bin</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>StandardOutPath</key>\n    <string>/Users/a&amp;b&lt;c/.quarlo/logs/"
                       "server.log</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>StandardErrorPath</key>\n    <string>/Users/a&amp;b&lt;c/.quarlo/"
                       "logs/server.err.log</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>PORT</key>\n        <string>38788</string>"), std::string::npos);
  EXPECT_NE(plist.find("<key>Label</key>\n    <string>com.orvane.quarlo.server</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>AbandonProcessGroup</key>\n    <true/>"), std::string::npos);
  EXPECT_EQ(plist.find("<key>RunAtLoad"), std::string::npos);
  EXPECT_EQ(plist.find("<key>KeepAlive"), std::string::npos);
  // No character of the paths escaped the escaping.
  EXPECT_EQ(plist.find("a&b"), std::string::npos);
  EXPECT_EQ(plist.find("x&y"), std::string::npos);
  EXPECT_EQ(xml_escape("&<>\"'"), "&amp;&lt;&gt;&quot;&apos;");
}

TEST(ServiceControl, InstalledPortFromThePortFileThenTheUnit) {
  const std::optional<std::string> unit = "[Service]\nEnvironment=PORT=9000\n";
  struct Case {
    std::optional<std::string> port_file, unit;
    std::optional<std::uint16_t> want;
  };
  const std::vector<Case> cases = {
      {"+8080", unit, 8080},
      {" 8080\n", unit, 8080},
      {"0", unit, 0},
      {"-1", unit, 9000},
      {"70000", unit, 9000},
      {"80a", unit, 9000},
      {"+", unit, 9000},
      {std::nullopt, unit, 9000},
      {std::nullopt, "Environment=PORT=x\nEnvironment=PORT=9001\n", std::nullopt},
      {std::nullopt, "Environment=PORT=\nEnvironment=PORT=9001\n", std::nullopt},
      {std::nullopt, "[Service]\r\nEnvironment=PORT=9002\r\nX=1\r\n", 9002},
      {std::nullopt, "Environment=PORT= +9003 ", 9003},
      {std::nullopt, "# Environment=PORT=1\nEnvironment=PORTS=2\n", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installed_port_from(c.port_file, c.unit), c.want)
        << c.port_file.value_or("(none)") << " / " << c.unit.value_or("(none)");

  test::TempHome home;
  EXPECT_EQ(installed_port(), std::nullopt);
  test::put_file(service_file_path(), "Environment=PORT=9000\n");
  EXPECT_EQ(installed_port(), 9000);
  test::put_file(port_file_path(), "41000\n");
  EXPECT_EQ(installed_port(), 41000);
}

TEST(ServiceControl, DirectModeWhenNoUserSystemdAnswers) {
  test::TempDir dir;
  const std::string present = dir.path();
  const std::string absent = dir.file("nope");
  int probes = 0;
  auto answers = [&] {
    ++probes;
    return true;
  };
  auto silent = [&] {
    ++probes;
    return false;
  };
  EXPECT_TRUE(no_init_system_with("none", present, answers));
  EXPECT_FALSE(no_init_system_with("systemd", absent, silent));
  EXPECT_EQ(probes, 0);
  for (auto other : {std::optional<std::string>("None"), std::optional<std::string>("SYSTEMD"),
                     std::optional<std::string>(""), std::optional<std::string>()}) {
    EXPECT_TRUE(no_init_system_with(other, absent, answers));
    EXPECT_TRUE(no_init_system_with(other, present, silent));
    EXPECT_FALSE(no_init_system_with(other, present, answers));
  }
}

TEST(ServiceControl, TheProbeAsksTheUserManager) {
  // The real probe, against a fake systemctl: exit status 0 means it answers.
  // PATH holds the fake alone: the real systemctl must stay out of reach.
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path());
  test::ScopedEnv init("QUARLO_INIT", std::nullopt);
  test::put_file(bin.file("systemctl"), "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(systemctl_status({"show-environment"}), 1);
  test::put_file(bin.file("systemctl"), "#!/bin/sh\n[ \"$*\" = '--user show-environment' ]\n",
                 0755);
  EXPECT_EQ(systemctl_status({"show-environment"}), 0);
  ::unlink(bin.file("systemctl").c_str());
  EXPECT_EQ(systemctl_status({"show-environment"}), std::nullopt);
}

TEST(ServiceControl, SystemctlFailuresSayWhatRan) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path());
  auto none = systemctl({"start", "quarlo.service"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("could not run systemctl: ", 0), 0u) << none.error();
  test::put_file(bin.file("systemctl"), "#!/bin/sh\necho ' boom ' >&2\nexit 4\n", 0755);
  auto failed = systemctl({"start", "quarlo.service"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "`systemctl --user start quarlo.service` failed: boom");
  test::put_file(bin.file("loginctl"), "#!/bin/sh\necho yes; exit 1\n", 0755);
  EXPECT_EQ(loginctl({"show-user", "u"}), std::nullopt);
  test::put_file(bin.file("loginctl"), "#!/bin/sh\necho yes\n", 0755);
  EXPECT_EQ(loginctl({"show-user", "u"}), "yes\n");
}

TEST(ServiceControl, ProgramDirFollowsTheCurrentLink) {
  test::TempDir root;
  const std::string version = root.file("1.2.3");
  std::filesystem::create_directories(version);
  EXPECT_EQ(service_program_dir(version), version);
  std::filesystem::create_directory_symlink("1.2.3", root.file("current"));
  EXPECT_EQ(service_program_dir(version), root.file("current"));
  EXPECT_EQ(service_program(version), root.file("current") + "/quarlo");
  std::filesystem::create_directories(root.file("1.2.4"));
  EXPECT_EQ(service_program_dir(root.file("1.2.4")), root.file("1.2.4"));
}

TEST(ServiceControl, ShellWordsAndControlCharacters) {
  EXPECT_EQ(shell_word("alice.b_c-9"), "alice.b_c-9");
  EXPECT_EQ(shell_word("a b"), "'a b'");
  EXPECT_EQ(shell_word("x;rm -rf /"), "'x;rm -rf /'");
  EXPECT_EQ(shell_word("o'neil"), "'o'\\''neil'");
  EXPECT_EQ(shell_word(""), "''");
  EXPECT_EQ(path_with_control_character({"/a/b", "/c d/é"}), std::nullopt);
  EXPECT_EQ(path_with_control_character({"/a/b", "/c\nd"}), "/c\nd");
  EXPECT_EQ(path_with_control_character({"/a\tb"}), "/a\tb");
  EXPECT_EQ(path_with_control_character({"/a\u0085b"}), "/a\u0085b");
}

TEST(ServiceControl, WhichCommandLinesAreTheDaemon) {
  using namespace std::string_literals;
  EXPECT_TRUE(cmdline_is_daemon("/opt/quarlo/quarlo\0server\0"s));
  EXPECT_TRUE(cmdline_is_daemon("server\0/x/quarlo-1\0"s));
  EXPECT_FALSE(cmdline_is_daemon("/opt/quarlo/quarlo\0start\0"s));
  EXPECT_FALSE(cmdline_is_daemon("/bin/server\0"s));
  EXPECT_FALSE(cmdline_is_daemon("quarlo\0servers\0"s));
  // A zombie's command line reads empty: not the daemon.
  EXPECT_FALSE(cmdline_is_daemon(""s));
  // One that cannot be read at all is taken to be the daemon.
  EXPECT_TRUE(cmdline_is_daemon(std::nullopt));
}

TEST(ServiceControl, PidFileNamesTheDaemonOnlyWhileItRuns) {
  test::TempHome home;
  EXPECT_EQ(running_daemon_pid(), std::nullopt);
  for (auto text : {"1", "0", "-5", "abc", "", "99999999999"}) {
    test::put_file(pid_file_path(), text);
    EXPECT_EQ(running_daemon_pid(), std::nullopt) << text;
  }
  // Our own process lacks "server" in its command line.
  test::put_file(pid_file_path(), std::to_string(::getpid()));
  EXPECT_EQ(running_daemon_pid(), std::nullopt);

  // Blocked reading a pipe that never brings a line.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto daemon = spawn_process(
      {.argv = {"/bin/sh", "-c", "read x", "quarlo", "server"}, .stdin_fd = pipe->read.get()});
  ASSERT_TRUE(daemon) << daemon.error();
  test::put_file(pid_file_path(), " +" + std::to_string(*daemon) + "\n");
  EXPECT_TRUE(test::wait_until([&] { return running_daemon_pid() == *daemon; }));
  ::kill(*daemon, SIGKILL);
  // Dead but not yet reaped: its command line reads empty.
  EXPECT_TRUE(test::wait_until([&] { return !running_daemon_pid(); }));
  wait_exit_status(*daemon);
  EXPECT_EQ(running_daemon_pid(), std::nullopt);
}

TEST(ServiceControl, ADaemonThatStopsRightAwayIsAFailure) {
  test::TempHome home;
  test::TempDir package;
  test::put_file(package.file("quarlo"), "#!/bin/sh\necho gone >&2\nexit 3\n", 0755);
  auto r = start_direct(package.path(), 40000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "it stopped right away — see `quarlo logs`");
  EXPECT_FALSE(std::filesystem::exists(pid_file_path()));
  // Its words went to the log, appended.
  EXPECT_EQ(test::file_text(home.data_dir() + "/logs/server.err.log"), "gone\n");
  EXPECT_EQ(stop_direct(), "not running");
}

}  // namespace
}  // namespace quarlo::cli

namespace quarlo::cli {
namespace {

TEST(ServiceControlSlow, AServiceManagerThatNeverAnswersIsGivenUpAfterAMinute) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path());
  test::put_file(bin.file("systemctl"), "#!/bin/sh\nexec /bin/sleep 600\n", 0755);
  auto r = systemctl({"daemon-reload"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "`systemctl --user daemon-reload` failed: no answer within 60 seconds");
}

}  // namespace
}  // namespace quarlo::cli
