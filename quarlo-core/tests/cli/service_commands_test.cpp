// `start`, `stop`, `restart` and `uninstall` as a user runs them: a copy of
// the program in a temporary package folder, a temporary HOME, a free
// loopback port. Direct mode runs the real daemon; systemd and launchd run
// against fake service managers (support/fake_service_manager.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "app/cli_text.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "service/service_control.h"
#include "session_backend/end_all.h"
#include "session_backend/native.h"
#include "support/daemon_process.h"
#include "support/fake_service_manager.h"
#include "support/http_client.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kWelcome =
    "Quarlo is running. When you're ready, run `quarlo pair` to connect your phone.\n";
constexpr const char* kNoRestart =
    "It can't start by itself after this computer restarts — run `quarlo start` again then.\n";
constexpr const char* kAppRunsIt =
    "quarlo: on this computer the Quarlo app runs it — open or quit the app\n";

bool answers_health(std::uint16_t port) {
  try {
    return test::http_get(port, "/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

bool refuses_connections(std::uint16_t port) {
  try {
    test::connect_to("127.0.0.1", port);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<pid_t> pid_in_file(const std::string& path) {
  auto text = test::file_text(path);
  try {
    return static_cast<pid_t>(std::stoi(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class ServiceCommands : public testing::Test {
 protected:
  void SetUp() override {
    copy_ = test::place_quarlo_copy(package_);
    test::put_file(package_ + "/.headless", "");
  }

  void TearDown() override {
    // Every daemon a test started, then every session it left.
    for (pid_t pid : daemons_) {
      ::kill(pid, SIGTERM);
      test::wait_until([&] { return ::kill(pid, 0) != 0; });
    }
    (void)end_all_sessions();
  }

  // The copy run with the test's HOME, on loopback only, in direct mode.
  test::ProcessResult run(const std::vector<std::string>& args, Env env = {},
                          const std::string& program = {}) {
    Env all = {{"HOME", home_.path()},
               {"QUARLO_INIT", "none"},
               {"QUARLO_BIND_HOST", "127.0.0.1"},
               {"QUARLO_NO_ACTIVATE", std::nullopt},
               {"QUARLO_TOKEN", std::nullopt},
               {"PORT", std::nullopt},
               {"USER", "u"}};
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> argv{program.empty() ? copy_ : program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv, all);
    remember_daemon();
    return r;
  }

  void remember_daemon() {
    if (auto pid = pid_in_file(home_.data_dir() + "/server.pid")) daemons_.push_back(*pid);
  }

  test::HttpReply start_session(const std::string& id) {
    return test::start_shell_session(port_, home_.path(), id);
  }

  bool session_alive(const std::string& id) {
    for (const auto& s : list_native_sessions_or_empty())
      if (s.id == id) return true;
    return false;
  }

  test::TempHome home_;
  test::TempDir dir_;
  std::string package_ = dir_.path() + "/pkg";
  std::string copy_;
  std::uint16_t port_ = test::free_loopback_port();
  std::vector<pid_t> daemons_;
};

TEST_F(ServiceCommands, DirectModeStartsStopsAndLeavesSessionsRunning) {
  const std::string port = std::to_string(port_);
  auto first = run({"start", "--port", port});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, std::string(kWelcome) + kNoRestart);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(test::file_text(home_.data_dir() + "/port"), port + "\n");
  EXPECT_EQ(test::file_mode(home_.data_dir() + "/port"), 0600u);
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() + "/set-up"));
  auto pid = pid_in_file(home_.data_dir() + "/server.pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(test::file_text(home_.data_dir() + "/server.pid"), std::to_string(*pid));
  ASSERT_TRUE(test::wait_until([&] { return answers_health(port_); }));
  // The command has ended; the daemon leads a session of its own.
  EXPECT_EQ(::getsid(*pid), *pid);
  ASSERT_EQ(start_session("keep").status, 201);

  auto again = run({"start"});
  EXPECT_EQ(again.out, "Already running — nothing to do.\n");
  EXPECT_EQ(pid_in_file(home_.data_dir() + "/server.pid"), pid);

  auto restarted = run({"restart"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "started — it keeps running after you close this terminal\n");
  EXPECT_NE(pid_in_file(home_.data_dir() + "/server.pid"), pid);
  // Gone once its new parent has reaped it.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(*pid, 0) != 0; }));
  ASSERT_TRUE(test::wait_until([&] { return answers_health(port_); }));

  auto stopped = run({"stop"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "stopped — your phone can't reach this computer until `quarlo start`\n");
  EXPECT_TRUE(refuses_connections(port_));
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() + "/server.pid"));
  EXPECT_TRUE(session_alive("keep"));

  EXPECT_EQ(run({"stop"}).out, "not running\n");
  auto not_started = run({"start"}, {{"QUARLO_NO_ACTIVATE", "1"}});
  EXPECT_EQ(not_started.out, "Set up, not started.\n");
  EXPECT_TRUE(refuses_connections(port_));
}

// Entries of the data folder whose mode lets anyone but the user in:
// folders wider than 0700, anything else wider than 0600.
std::vector<std::string> too_open_entries(const std::string& data_dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data_dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec || std::filesystem::is_symlink(status)) continue;
    const mode_t allowed = std::filesystem::is_directory(status) ? 0700 : 0600;
    const mode_t mode = test::file_mode(it->path().string());
    if ((mode & ~allowed & 07777) != 0) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
      found.push_back(it->path().string().substr(data_dir.size()) + " " + octal);
    }
  }
  return found;
}

TEST_F(ServiceCommands, TheDataFolderStaysPrivateThroughStartPairAndServer) {
  // An older version made the logs folder world-writable.
  std::filesystem::create_directories(home_.data_dir() + "/logs");
  ::chmod((home_.data_dir() + "/logs").c_str(), 0777);
  const std::string port = std::to_string(port_);
  std::optional<test::DaemonProcess> server;
  const struct {
    const char* step;
    std::function<void()> run;
  } steps[] = {
      {"start without a service manager",
       [&] {
         auto r = run({"start", "--port", port});
         ASSERT_EQ(r.status, 0) << r.err;
         ASSERT_TRUE(test::wait_until([&] { return answers_health(port_); }));
       }},
      {"a first pair",
       [&] {
         auto r = run({"pair", "--no-qr", "--port", port});
         ASSERT_EQ(r.status, 0) << r.err;
       }},
      {"server in the foreground",
       [&] {
         ASSERT_EQ(run({"stop"}).status, 0);
         server.emplace(home_.path());
         auto r = run({"pair", "--no-qr", "--port", std::to_string(server->port())});
         ASSERT_EQ(r.status, 0) << r.err;
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.run();
    if (HasFatalFailure()) return;
    EXPECT_EQ(too_open_entries(home_.data_dir()), std::vector<std::string>{});
  }
}

TEST_F(ServiceCommands, StopKillsADaemonThatIgnoresSigterm) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto stubborn =
      spawn_process({.argv = {"/bin/sh", "-c", "trap '' TERM; read x", "quarlo", "server"},
                     .stdin_fd = pipe->read.get()});
  ASSERT_TRUE(stubborn) << stubborn.error();
  // Wait until SIGTERM (bit 15, 0x4000) is ignored.
  ASSERT_TRUE(test::wait_until([&] {
    std::ifstream status("/proc/" + std::to_string(*stubborn) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigIgn:"))
        return (std::stoull(line.substr(7), nullptr, 16) & 0x4000) != 0;
    return false;
  }));
  test::put_file(home_.data_dir() + "/server.pid", std::to_string(*stubborn));
  auto r = run({"stop"});
  EXPECT_EQ(r.out, "stopped — your phone can't reach this computer until `quarlo start`\n");
  EXPECT_EQ(wait_exit_status(*stubborn), 128 + SIGKILL);
}

TEST_F(ServiceCommands, APidFileOfOneIsNotADaemon) {
  test::put_file(home_.data_dir() + "/server.pid", "1");
  EXPECT_EQ(run({"stop"}).out, "not running\n");
}

class SystemdCommands : public ServiceCommands {
 protected:
  test::ProcessResult run_systemd(const std::vector<std::string>& args, Env env = {}) {
    env.emplace("PATH", fake_.path());
    env.emplace("QUARLO_INIT", "systemd");
    return run(args, env);
  }
  std::string unit_path() { return home_.path() + "/.config/systemd/user/quarlo.service"; }

  test::FakeServiceManager fake_;
};

TEST_F(SystemdCommands, FirstStartEnablesTheUnitThenNothingToDo) {
  fake_.answer("systemctl", "--user is-active --quiet quarlo.service", 3);
  fake_.answer("loginctl", "show-user u --property=Linger --value", 0, "no\n");
  auto first = run_systemd({"start"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, kWelcome);
  EXPECT_EQ(fake_.calls("systemctl"),
            (std::vector<std::string>{"--user daemon-reload", "--user enable quarlo.service",
                                      "--user is-active --quiet quarlo.service",
                                      "--user reset-failed quarlo.service",
                                      "--user start quarlo.service"}));
  EXPECT_EQ(fake_.calls("loginctl"),
            (std::vector<std::string>{"show-user u --property=Linger --value", "enable-linger u"}));
  EXPECT_EQ(test::file_mode(unit_path()), 0644u);
  EXPECT_EQ(test::file_text(unit_path()), render_unit(package_, 38787));
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() + "/linger-enabled-by-install"));

  fake_.clear_calls();
  fake_.answer("systemctl", "--user is-active --quiet quarlo.service", 0);
  fake_.answer("systemctl", "--user show -p MainPID --value quarlo.service", 0, "0\n");
  fake_.answer("loginctl", "show-user u --property=Linger --value", 0, "yes\n");
  auto again = run_systemd({"start"});
  EXPECT_EQ(again.out, "Already running — nothing to do.\n");
  for (const auto& call : fake_.calls("systemctl")) {
    EXPECT_NE(call, "--user daemon-reload");
    EXPECT_NE(call, "--user restart quarlo.service");
  }

  fake_.clear_calls();
  auto moved = run_systemd({"start", "--port", "40000"});
  EXPECT_EQ(moved.out, "Restarted on the installed version.\n");
  EXPECT_EQ(fake_.calls("systemctl"),
            (std::vector<std::string>{"--user daemon-reload", "--user enable quarlo.service",
                                      "--user is-active --quiet quarlo.service",
                                      "--user restart quarlo.service"}));
  EXPECT_EQ(test::file_text(home_.data_dir() + "/port"), "40000\n");
  EXPECT_EQ(test::file_text(unit_path()), render_unit(package_, 40000));
}

TEST_F(SystemdCommands, LingerThatCannotBeTurnedOnLeavesAHint) {
  fake_.answer("systemctl", "--user is-active --quiet quarlo.service", 3);
  fake_.answer("loginctl", "show-user a b --property=Linger --value", 0, "no\n");
  fake_.answer("loginctl", "enable-linger a b", 1, "", "Access denied\n");
  auto r = run_systemd({"start"}, {{"USER", "a b"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kWelcome) +
                       "\nOne more step so it also starts before you log in — run this once:\n"
                       "    sudo loginctl enable-linger 'a b'\n");
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() + "/linger-enabled-by-install"));
}

TEST_F(SystemdCommands, AFailedStartKeepsTheUnit) {
  fake_.answer("systemctl", "--user is-active --quiet quarlo.service", 3);
  fake_.answer("systemctl", "--user start quarlo.service", 1, "", "boom\n");
  auto r = run_systemd({"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quarlo: could not start: `systemctl --user start quarlo.service` failed: boom\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::exists(unit_path()));
}

TEST_F(SystemdCommands, StopDisablesAndRestartNeedsTheUnit) {
  auto restart = run_systemd({"restart"});
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.err, "quarlo: not set up yet — run `quarlo start`\n");
  EXPECT_TRUE(fake_.calls("systemctl").empty());

  test::put_file(unit_path(), render_unit(package_, 38787), 0644);
  auto stop = run_systemd({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out,
            "stopped — your phone can't reach this computer, and it stays off (also after a "
            "restart) until `quarlo start`\n");
  EXPECT_EQ(fake_.calls("systemctl"),
            (std::vector<std::string>{"--user disable --now quarlo.service"}));

  fake_.clear_calls();
  auto restarted = run_systemd({"restart"});
  EXPECT_EQ(restarted.out, "restarted\n");
  EXPECT_EQ(fake_.calls("systemctl"), (std::vector<std::string>{"--user restart quarlo.service"}));
}

TEST_F(SystemdCommands, UninstallTurnsLingerOffWhenStartTurnedItOn) {
  test::put_file(unit_path(), render_unit(package_, 38787), 0644);
  test::put_file(home_.data_dir() + "/linger-enabled-by-install", "");
  fake_.answer("loginctl", "show-user u --property=Linger --value", 0, "yes\n");
  auto r = run_systemd({"uninstall", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      fake_.calls("loginctl"),
      (std::vector<std::string>{"show-user u --property=Linger --value", "disable-linger u"}));
  EXPECT_EQ(
      fake_.calls("systemctl"),
      (std::vector<std::string>{"--user disable --now quarlo.service", "--user daemon-reload"}));
  EXPECT_EQ(r.out, "removed " + unit_path() +
                       "\nIt no longer starts before you log in.\n"
                       "The program is in a folder you unpacked yourself — delete that folder to "
                       "finish.\n"
                       "quarlo is removed from this computer.\n"
                       "Your paired phones are remembered (`--forget-devices` forgets them).\n");
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() + "/linger-enabled-by-install"));
}

TEST_F(SystemdCommands, AControlCharacterInThePathIsRefusedBeforeAnythingIsWritten) {
  const std::string odd = dir_.path() + "/pk\ng";
  const std::string odd_copy = test::place_quarlo_copy(odd);
  test::put_file(odd + "/.headless", "");
  Env env = {{"PATH", fake_.path()}, {"QUARLO_INIT", "systemd"}};
  auto r = run({"start"}, env, odd_copy);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarlo: could not start: the path " + quoted_text(odd + "/quarlo") +
                       " holds a control character\n");
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir()));
  EXPECT_TRUE(fake_.calls("systemctl").empty());
}

TEST_F(ServiceCommands, CopiesThatTheAppOrNoPackageOwnsRefuse) {
  const std::string bundled =
      test::place_quarlo_copy(dir_.path() + "/App/Contents/Resources/resources");
  for (auto command : {"start", "stop", "restart"}) {
    auto r = run({command}, {}, bundled);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, kAppRunsIt) << command;
  }
  auto removal = run({"uninstall", "--yes"}, {}, bundled);
  EXPECT_EQ(removal.status, 1);
  EXPECT_EQ(removal.err,
            "quarlo: on this computer the Quarlo app runs it — to remove it, quit the app and "
            "delete it\n");
  // A plain copy has no service to stop or restart.
  for (auto command : {"stop", "restart"}) {
    auto r = run({command}, {}, test::quarlo_bin());
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, kAppRunsIt) << command;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir()));
}

TEST_F(ServiceCommands, UninstallAsksFirst) {
  test::put_file(home_.data_dir() + "/set-up", "");
  auto quiet = test::run_process({"/bin/sh", "-c", "exec \"$0\" uninstall < /dev/null", copy_},
                                 {{"HOME", home_.path()}, {"QUARLO_INIT", "none"}});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err,
            "quarlo: nothing removed — to remove it without a question, run `quarlo uninstall "
            "--yes`\n");
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() + "/set-up"));

  test::TmuxTerminal tmux;
  const std::string command = "env HOME=" + shell_single_quote(home_.path()) +
                              " QUARLO_INIT=none " + shell_single_quote(copy_) +
                              " uninstall; echo status=$?; exec sleep 600";
  tmux.open("no", command, 120);
  ASSERT_TRUE(tmux.wait_screen("no", "Remove it? [y/N]"));
  EXPECT_NE(tmux.screen("no").find(
                "Remove quarlo from this computer? It stops, your sessions end and the program is "
                "deleted."),
            std::string::npos);
  tmux.keys("no", {"n", "Enter"});
  ASSERT_TRUE(tmux.wait_screen("no", "status=0"));
  EXPECT_NE(tmux.screen("no").find("Nothing removed."), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() + "/set-up"));

  tmux.open("yes", command, 120);
  ASSERT_TRUE(tmux.wait_screen("yes", "Remove it? [y/N]"));
  tmux.keys("yes", {"Y", "Enter"});
  ASSERT_TRUE(tmux.wait_screen("yes", "status=0"));
  EXPECT_NE(tmux.screen("yes").find("quarlo is removed from this computer."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() + "/set-up"));
}

TEST_F(ServiceCommands, UninstallStopsEverythingAndSaysWhatItRemoved) {
  ASSERT_EQ(run({"start", "--port", std::to_string(port_)}).status, 0);
  ASSERT_TRUE(test::wait_until([&] { return answers_health(port_); }));
  ASSERT_EQ(start_session("live").status, 201);
  ASSERT_TRUE(session_alive("live"));
  const std::string sessions = home_.data_dir() + "/sessions.json";
  ASSERT_TRUE(std::filesystem::exists(sessions));
  const auto daemon = pid_in_file(home_.data_dir() + "/server.pid");

  auto r = run({"uninstall", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed " + sessions +
                       "\nThe program is in a folder you unpacked yourself — delete that folder "
                       "to finish.\n"
                       "quarlo is removed from this computer.\n"
                       "Your paired phones are remembered (`--forget-devices` forgets them).\n");
  EXPECT_TRUE(test::wait_until([&] { return ::kill(*daemon, 0) != 0; }));
  EXPECT_FALSE(session_alive("live"));
  for (auto gone : {"set-up", "port", "sessions.json", "server.pid"})
    EXPECT_FALSE(std::filesystem::exists(home_.data_dir() + "/" + gone)) << gone;
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() + "/token"));
}

TEST_F(ServiceCommands, UninstallRemovesTheInstallersLayout) {
  const std::string root = home_.path() + "/.local/share/quarlo";
  const std::string installed = test::place_quarlo_copy(root + "/1.0.0");
  test::put_file(root + "/1.0.0/.headless", "");
  std::filesystem::create_directory_symlink("1.0.0", root + "/current");
  std::filesystem::create_directories(home_.path() + "/.local/bin");
  std::filesystem::create_symlink(root + "/current/quarlo", home_.path() + "/.local/bin/quarlo");
  test::put_file(home_.data_dir() + "/device-keys.json", "[]");

  auto r = run({"uninstall", "--yes", "--forget-devices"}, {}, installed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed " + home_.path() + "/.local/bin/quarlo\nremoved " + root +
                       "\nremoved " + home_.data_dir() +
                       "\nquarlo is removed from this computer.\n");
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir()));
  EXPECT_FALSE(std::filesystem::is_symlink(home_.path() + "/.local/bin/quarlo"));
}

class LaunchdCommands : public ServiceCommands {
 protected:
  test::ProcessResult run_plain(const std::vector<std::string>& args) {
    return run(args, {{"PATH", fake_.path()}}, test::quarlo_bin());
  }
  std::string plist() {
    return home_.path() + "/Library/LaunchAgents/com.orvane.quarlo.server.plist";
  }

  test::FakeServiceManager fake_;
  std::string uid_ = std::to_string(::getuid());
};

TEST_F(LaunchdCommands, APlainCopyInstallsTheAgentWhereLaunchctlExists) {
  auto r = run_plain({"start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed " + plist() +
                       "\nminted a new pairing token (mode 0600)\n\nPair a phone with:  quarlo "
                       "pair\n");
  EXPECT_EQ(test::file_mode(plist()), 0644u);
  EXPECT_EQ(test::file_text(plist()), render_plist(test::quarlo_bin(), 38787));
  const std::string target = "gui/" + uid_ + "/com.orvane.quarlo.server";
  EXPECT_EQ(
      fake_.calls("launchctl"),
      (std::vector<std::string>{"print " + target, "bootout gui/" + uid_ + "/com.kelvory.quarlo",
                                "bootout " + target, "bootstrap gui/" + uid_ + " " + plist()}));

  // Running before, on another port: kickstarted after the bootstrap.
  fake_.clear_calls();
  fake_.answer("launchctl", "print " + target, 0, "\tstate = running\n");
  auto again = run_plain({"start", "--port", "38790"});
  EXPECT_EQ(again.out, "installed " + plist() +
                           "\nkept the existing pairing token — your devices stay paired\n\nPair "
                           "a phone with:  quarlo pair\n");
  EXPECT_EQ(fake_.calls("launchctl").back(), "kickstart " + target);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() + "/port"));

  fake_.clear_calls();
  auto removed = run_plain({"uninstall", "--yes"});
  EXPECT_EQ(removed.out, "removed " + plist() + "\n");
  EXPECT_EQ(fake_.calls("launchctl"),
            (std::vector<std::string>{"bootout " + target,
                                      "bootout gui/" + uid_ + "/com.kelvory.quarlo"}));
  EXPECT_FALSE(std::filesystem::exists(plist()));
}

TEST_F(LaunchdCommands, WithoutLaunchctlAPlainCopyRefusesToStart) {
  fake_.remove("launchctl");
  auto r = run_plain({"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quarlo: could not start: this copy is not the standalone server package — put an "
            "empty `.headless` file beside the program to run it in the background\n");
  EXPECT_FALSE(std::filesystem::exists(plist()));
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir()));
}

}  // namespace
}  // namespace quarlo::cli
