// The program's entry and command line, run as a real process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "app/cli_output.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "lib/version.h"
#include "support/daemon_process.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

TEST(Cli, VersionLineIsExact) {
  for (auto flag : {"--version", "-V"}) {
    auto r = test::run_quarlo({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, std::string("quarlo ") + kVersion + "\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(Cli, HiddenWordsAreDispatchedBeforeParsing) {
  // Options that no parser knows must not be refused as unknown flags.
  // The session host reads its own words: the first is the id, the next an
  // option outside its table.
  auto host = test::run_quarlo({"session-host", "--bogus-flag", "id"});
  EXPECT_EQ(host.status, 2);
  EXPECT_EQ(host.err, "session-host: unknown argument\n");
  // The tools take the word after theirs as a session id (this one has
  // only allowed characters) and find no such session.
  auto watch = test::run_quarlo({"session-host-watch", "--bogus-flag", "id"});
  EXPECT_EQ(watch.status, 1);
  EXPECT_EQ(watch.out, "%exit\n");
  EXPECT_EQ(watch.err, "");
  auto info = test::run_quarlo({"session-host-info", "--bogus-flag", "id"});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.out, "");
  EXPECT_EQ(info.err, "");
}

TEST(Cli, RoleWordsNeedUtf8ArgumentsAndStartNothingWithout) {
  test::TempDir home;
  auto r = test::run_quarlo({"session-host", "\xff"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "session-host: arguments must be UTF-8\n");
  EXPECT_EQ(r.out, "");
  // A host would have made the data folder and its run directory.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.quarlo"));
}

TEST(Cli, HelpGoesToStandardOutput) {
  auto r = test::run_quarlo({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (auto text : {"Drive your terminal agents from your phone.",
                    "Run `quarlo` alone to manage everything full-screen (or add `--no-tui`).",
                    "Something wrong? `quarlo doctor` checks everything and says how to fix it.",
                    "More on any command: quarlo <command> --help", "Ctrl-\\ twice"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  EXPECT_EQ(r.out.find("{LEAVE}"), std::string::npos);
  // Without terminals, no command gives the help.
  for (auto args : {std::vector<std::string>{}, {"menu"}, {"--no-tui"}}) {
    auto none = test::run_quarlo(args);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, test::run_quarlo({"-h"}).out);
  }
}

TEST(Cli, RefusedCommandLinesEndWithStatus2AndPrintOnlyToStandardError) {
  struct Case {
    std::vector<std::string> args;
    Env env;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, {}},
      {{"session-hosts"}, {}},
      {{"Session-Host"}, {}},
      {{"--no-tui", "session-host"}, {}},
      {{"session"}, {}},
      {{"device"}, {}},
      {{"cloud"}, {}},
      {{"support"}, {}},
      {{"remote"}, {}},
      {{"session", "quit"}, {}},
      {{"config", "audit", "maybe"}, {}},
      {{"logs", "--lines", "-1"}, {}},
      {{"audit", "show", "--limit", "4294967296"}, {}},
      {{"device", "folders", "x", "--all", "--add", "y"}, {}},
      {{"device", "allow", "x"}, {}},
      {{"audit", "delete", "2026-10-01", "-y"}, {}},
      {{"status", "--port", "65536"}, {}},
      {{"status"}, {{"PORT", "abc"}}},
      {{"server"}, {{"PORT", "70000"}}},
      {{"\xff"}, {}},
      {{"native-attach", "a", "b"}, {}},
      {{"native-attach"}, {}},
  };
  test::TempDir home;
  for (auto c : cases) {
    c.env["HOME"] = home.path();
    auto r = test::run_quarlo(c.args, c.env);
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, 2) << line << "\n" << r.err;
    EXPECT_NE(r.err, "") << line;
    EXPECT_EQ(r.out, "") << line;
  }
  auto session = test::run_quarlo({"session"});
  for (auto word : {"list", "new", "attach", "quit", "rename"})
    EXPECT_NE(session.err.find("  " + std::string(word)), std::string::npos) << word;
  for (auto group : {"cloud", "support", "remote"})
    EXPECT_NE(
        test::run_quarlo({group}).err.find("a subcommand is required but one was not provided"),
        std::string::npos)
        << group;
  auto state = test::run_quarlo({"config", "audit", "maybe"});
  EXPECT_NE(state.err.find("on"), std::string::npos);
  EXPECT_NE(state.err.find("off"), std::string::npos);
}

TEST(Cli, AcceptedCommandsReachTheirRoutine) {
  // Each routine answers with its own words for this plain copy, a home
  // with nothing in it, and no daemon on the port.
  const std::string not_package =
      "quarlo: could not start: this copy is not the standalone server package — put an empty "
      "`.headless` file beside the program to run it in the background\n";
  const std::string app_runs_it =
      "quarlo: on this computer the Quarlo app runs it — open or quit the app\n";
  const std::string not_running = "quarlo: not running on this computer. Open the quarlo app.\n";
  test::TempDir home;
  const std::string free_port = std::to_string(test::free_loopback_port());
  struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string err;
    std::string out = "";
  };
  const std::vector<Case> cases = {
      {{"start"}, {{"PORT", "abc"}}, 1, not_package},
      {{"install"}, {}, 1, not_package},
      {{"upgrade"}, {}, 1, not_package},
      {{"enable"}, {}, 1, not_package},
      {{"disable"}, {}, 1, app_runs_it},
      {{"restart"}, {}, 1, app_runs_it},
      // Nothing of a plain copy is installed: nothing to say.
      {{"uninstall", "-y"}, {}, 0, ""},
      {{"sessions"}, {}, 0, "", "no sessions\n"},
      {{"attach", "x"}, {}, 1, "quarlo: no session called \"x\" — see `quarlo session list`\n"},
      {{"device", "reconnect", "x"}, {}, 1, not_running},
      {{"audit", "show", "--port", free_port}, {{"PORT", "1"}}, 1, not_running},
      {{"config", "show", "--port", free_port}, {{"PORT", "1"}}, 1, not_running},
      {{"logs", "--search", "relay"},
       {},
       0,
       "",
       "no log at " + home.path() + "/.quarlo/logs/server.log yet\n"},
      {{"remote", "on"}, {{"PORT", "+40001"}}, 1,
       "quarlo: this computer is not linked to an account yet — link it with `quarlo cloud "
       "login`, then run `quarlo remote on` again\n"},
      {{"cloud", "status"}, {}, 0, "",
       "not linked\n  run: quarlo cloud login\n"
       "  (everything self-hosted keeps working without a link)\n"},
      {{"audit"}, {}, 1, not_running},
  };
  for (auto c : cases) {
    c.env["HOME"] = home.path();
    c.env.emplace("PORT", free_port);
    // No service manager of this machine may answer.
    c.env["PATH"] = home.path();
    auto r = test::run_quarlo(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
    EXPECT_EQ(r.out, c.out) << c.args.front();
  }
}

TEST(Cli, AttachClientTakesAnIdThatBeginsWithADash) {
  test::TempDir home;
  for (auto args : {std::vector<std::string>{"native-attach", "-abc"},
                    {"native-attach", "--", "-abc"},
                    {"--no-tui", "native-attach", "-abc"}}) {
    auto r = test::run_quarlo(args, {{"HOME", home.path()}});
    // The attach client's own answer: no such session.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "There is no session called -abc.\n");
  }
}

TEST(Cli, ServerListensOnItsOptionThenOnPort) {
  test::TempDir home;
  const auto option_port = test::free_loopback_port();
  const auto env_port = test::free_loopback_port();
  {
    test::DaemonProcess::Options o;
    o.pick_port = false;
    o.args = {"--port", std::to_string(option_port)};
    o.env = {{"PORT", std::to_string(env_port)}};
    test::DaemonProcess d(home.path(), o);
    EXPECT_NE(d.out().find("listening on 127.0.0.1:" + std::to_string(option_port) + "\n"),
              std::string::npos)
        << d.out();
  }
  {
    test::DaemonProcess::Options o;
    o.pick_port = false;
    o.env = {{"PORT", std::to_string(env_port)}};
    test::DaemonProcess d(home.path(), o);
    EXPECT_NE(d.out().find("listening on 127.0.0.1:" + std::to_string(env_port) + "\n"),
              std::string::npos)
        << d.out();
  }
}

bool lists_command(const std::string& help, const std::string& name) {
  return std::regex_search(help, std::regex("\n  " + name + "(, [a-z]+)? +[A-Z]"));
}

TEST(Cli, CopiesInsideTheAppOrAPackageHideTheServiceCommands) {
  test::TempDir dir;
  const std::vector<std::string> always_hidden = {
      "server",  "install",  "upgrade", "enable",        "disable",
      "restart", "sessions", "attach",  "native-attach", "native-attach-guard"};
  const std::vector<std::string> service = {"start", "stop", "update", "uninstall"};

  auto plain = test::run_quarlo({"--help"});
  for (const auto& name : always_hidden) EXPECT_FALSE(lists_command(plain.out, name)) << name;
  for (const auto& name : service) EXPECT_TRUE(lists_command(plain.out, name)) << name;
  EXPECT_EQ(plain.out.find("keep the app open;"), std::string::npos);

  for (auto folder : {"/Contents/Resources/resources", "/usr/lib/x/resources"}) {
    auto copy = test::place_quarlo_copy(dir.path() + folder);
    auto help = test::run_process({copy, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const auto& name : always_hidden) EXPECT_FALSE(lists_command(help.out, name)) << name;
    for (const auto& name : service)
      EXPECT_FALSE(lists_command(help.out, name)) << folder << " " << name;
    EXPECT_TRUE(lists_command(help.out, "status"));
    EXPECT_NE(help.out.find("keep the app open;"), std::string::npos) << folder;
    // Hidden, yet it still runs its routine.
    auto start = test::run_process({copy, "start"}, {{"HOME", dir.path()}});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err,
              "quarlo: on this computer the Quarlo app runs it — open or quit the app\n");

    // A `.headless` marker makes the same copy the standalone package.
    test::put_file(dir.path() + folder + "/.headless", "");
    auto standalone = test::run_process({copy, "--help"});
    for (const auto& name : service) EXPECT_TRUE(lists_command(standalone.out, name)) << name;
    EXPECT_EQ(standalone.out.find("keep the app open;"), std::string::npos);
  }
}

TEST(Cli, ABrokenPipeEndsQuietlyWithStatus0) {
  // Standard output is a pipe whose reading end is already closed.
  auto out = make_pipe();
  auto err = make_pipe();
  ASSERT_TRUE(out && err);
  out->read.reset();
  SpawnOptions opts;
  opts.argv = {test::quarlo_bin(), "--help"};
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = out->write.get();
  opts.stderr_fd = err->write.get();
  auto pid = spawn_process(opts);
  ASSERT_TRUE(pid) << pid.error();
  out->write.reset();
  err->write.reset();
  std::string err_text;
  char buf[4096];
  for (ssize_t n; (n = ::read(err->read.get(), buf, sizeof buf)) > 0;)
    err_text.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(wait_exit_status(*pid), 0);
  EXPECT_EQ(err_text, "");
}

TEST(Cli, ClosedStandardStreamsAreNotAFailure) {
  auto r = test::run_process(
      {"/bin/sh", "-c", "\"$0\" --version >&- 2>&-; echo $?; \"$0\" --bogus <&- >&- 2>&-; echo $?",
       test::quarlo_bin()});
  EXPECT_EQ(r.out, "0\n2\n");
}

TEST(CliDeathTest, UncaughtExceptionsAreReportedAsInternalFailures) {
  EXPECT_EXIT(
      {
        cli::install_internal_failure_handler();
        // Nothing catches an exception that leaves a thread.
        std::thread([] { throw std::runtime_error("the table lost a row"); }).join();
      },
      testing::ExitedWithCode(cli::kExitInternalFailure),
      "^quarlo: internal failure: the table lost a row\n$");
}

}  // namespace
}  // namespace quarlo
