// The setup sequence with recording services and a fake shell: the order
// of its steps, the daemon's hand-over, the failures that end it and those
// that do not, the crash hook and the window's placement.
#include "quarlo-desktop/src/lib/remote_access.h"
#include "quarlo-desktop/src/lib/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "desktop_fakes.h"
#include "lib/version.h"
#include "quarlo-desktop/src/lib/desktop_paths.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using desktop::DaemonStartOutcome;
using Calls = std::vector<std::string>;

class Setup : public testing::Test {
 protected:
  // The hook must not outlive the services it calls.
  ~Setup() override { desktop::clear_crash_hook(); }
  Status run() {
    desktop::SetupOptions options;
    options.data_dir = data_.path();
    options.self = ::getpid();
    return desktop::run_setup(shell_, services_, options);
  }
  // The calls after `from` (inclusive) up to `to` (exclusive).
  static Calls between(const Calls& calls, const std::string& from, const std::string& to) {
    auto a = std::find(calls.begin(), calls.end(), from);
    auto b = std::find(a, calls.end(), to);
    return Calls(a, b);
  }

  TempDir data_;
  CallLog log_;
  RecordingServices services_{log_};
  FakeSetupShell shell_{log_};
};

TEST_F(Setup, RunsTheStepsInOrderAndShowsTheWindowLast) {
  services_.start_outcome = {DaemonStartOutcome::Kind::kStarted, {}};
  services_.wanted = true;
  // Where the clean-up stands at two of the later calls.
  const std::string config = data_.file("cloudflared-quick.yml");
  put_file(config, "url: http://localhost:38787\n");
  Calls config_seen;
  services_.on_call = [&](const std::string& call) {
    if (call == "start_bundled" || call == "migrate_desktop_remote_setting")
      config_seen.push_back(call + (::access(config.c_str(), F_OK) == 0 ? ": config there" : ": config gone"));
  };
  shell_.placement = desktop::WindowPlacement{{100, 100, 800, 600}, {{0, 0, 1920, 1080}}};

  ASSERT_TRUE(run());
  EXPECT_EQ(log_.calls(), (Calls{
                              "hook",
                              "login item",
                              "task crash reports",
                              "send_queued_crash_reports /logs",
                              "app menu",
                              "tray menu",
                              "tray icon",
                              "tray item with icon",
                              "refresh_tray_status",
                              "thread cli install",
                              "install_bundled_cli /app/resources/quarlo",
                              "poller",
                              "start_bundled",
                              "thread service refresh",
                              "refresh_service_unit",
                              "migrate_desktop_remote_setting",
                              "remote_access_wanted",
                              "start_remote_access",
                              "write_remote_status",
                              "thread remote access",
                              "supervise_remote_access",
                              "window placement",
                              "show",
                              "focus",
                          }));
  // The clean-ups ran after the daemon's start and before remote access.
  EXPECT_EQ(config_seen, (Calls{"start_bundled: config there", "migrate_desktop_remote_setting: config gone"}));
  EXPECT_TRUE(services_.lifecycle_lines().empty());
}

TEST_F(Setup, TheFolderAnUpdateReplacedIsRemoved) {
  TempDir root;
  shell_.resources = root.file("App");
  for (const char* name : {"App", ".App.old-123", ".App.new-9", ".App.old-x", ".Other.old-1"})
    ASSERT_TRUE(std::filesystem::create_directories(root.file(name)));
  put_file(root.file(".App.old-123/quarlo-desktop"), "old");
  ASSERT_TRUE(run());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".App.old-x", ".Other.old-1", "App"}));
}

TEST_F(Setup, WithoutALogFolderTheHookStaysAndNoSenderStarts) {
  shell_.log_folder.reset();
  shell_.resources.reset();
  services_.wanted = false;
  ASSERT_TRUE(run());
  auto calls = log_.calls();
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 3), (Calls{"hook", "login item", "app menu"}));
  EXPECT_TRUE(log_.starting_with("send_queued").empty());
  EXPECT_TRUE(log_.starting_with("start_remote_access").empty());
  // No resource folder: the installer is still started, with an empty path.
  EXPECT_EQ(log_.starting_with("install_bundled_cli"), Calls{"install_bundled_cli "});

  // The hook hands the failure on, then calls the one it replaced.
  ASSERT_EQ(shell_.installed, &desktop::desktop_terminate_handler);
  desktop::run_crash_hook();
  calls = log_.calls();
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{"report_panic (none)", "previous hook"}));
}

TEST_F(Setup, TheCrashHookReportsWithItsLogFolder) {
  ASSERT_TRUE(run());
  desktop::run_crash_hook();
  auto calls = log_.calls();
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{"report_panic /logs", "previous hook"}));
}

TEST_F(Setup, TheBuiltInCrashHookReportsThenCallsThePreviousOne) {
  shell_.log_folder = data_.file("logs");
  auto builtin = desktop::make_builtin_services();
  desktop::SetupOptions options{data_.path(), ::getpid()};
  // The fake shell runs thread bodies in line; the watcher's would not return.
  desktop::RemoteWatcher::stop_all(true);
  ASSERT_TRUE(desktop::run_setup(shell_, *builtin, options));
  desktop::RemoteWatcher::stop_all(false);
  desktop::run_crash_hook();
  EXPECT_EQ(log_.calls().back(), "previous hook");
  // Nothing in flight: no place and no message to name.
  EXPECT_EQ(file_text(data_.file("logs/daemon.log")),
            "[panic] v" + std::string(kVersion) + " unknown:0 \u2014 <non-string panic>\n");
}

TEST_F(Setup, HandsTheDaemonOverAsTheOutcomeSays) {
  struct Case {
    DaemonStartOutcome outcome;
    bool kickstart;
    std::optional<std::string> line;
    bool refresh_thread;
  };
  const Case cases[] = {
      {{DaemonStartOutcome::Kind::kDeferred, {}}, true, "service unit refresh skipped (Deferred)", false},
      {{DaemonStartOutcome::Kind::kFailed, {}}, true, "service unit refresh skipped (Failed)", false},
      {{DaemonStartOutcome::Kind::kPolicyRefused, "bad_signature"},
       false,
       "service unit refresh skipped (PolicyRefused(\"bad_signature\"))",
       false},
      {{DaemonStartOutcome::Kind::kStarted, {}}, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    CallLog log;
    RecordingServices services(log);
    FakeSetupShell shell(log);
    services.start_outcome = c.outcome;
    desktop::SetupOptions options{data_.path(), ::getpid()};
    ASSERT_TRUE(desktop::run_setup(shell, services, options));
    const auto calls = log.calls();
    const std::string name = desktop::bundled_start_text(c.outcome);
    // What follows the start, up to the remote-access steps.
    const Calls after = between(calls, "start_bundled", "migrate_desktop_remote_setting");
    Calls expected{"start_bundled"};
    if (c.kickstart) expected.push_back("kickstart_service_unit");
    if (c.line) expected.push_back("lifecycle_log " + *c.line);
    if (c.refresh_thread) {
      expected.push_back("thread service refresh");
      expected.push_back("refresh_service_unit");
    }
    EXPECT_EQ(after, expected) << name;
  }
}

TEST_F(Setup, AMenuOrTrayFailureEndsItBeforeTheLaterSteps) {
  for (int failing = 0; failing < 3; ++failing) {
    CallLog log;
    RecordingServices services(log);
    FakeSetupShell shell(log);
    const std::string broken = "broken step " + std::to_string(failing);
    (failing == 0 ? shell.app_menu : failing == 1 ? shell.tray_menu : shell.tray_item) = fail(broken);
    desktop::SetupOptions options{data_.path(), ::getpid()};
    auto r = desktop::run_setup(shell, services, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), broken);
    const auto calls = log.calls();
    const Calls last{failing == 0 ? "app menu" : failing == 1 ? "tray menu" : "tray item with icon"};
    EXPECT_EQ(Calls(calls.end() - 1, calls.end()), last);
    EXPECT_TRUE(log.starting_with("refresh_tray_status").empty());
    EXPECT_TRUE(log.starting_with("start_bundled").empty());
    EXPECT_TRUE(log.starting_with("show").empty());
  }
}

TEST_F(Setup, AnUnusableIconLeavesTheItemWithoutOne) {
  shell_.icon_usable = false;
  ASSERT_TRUE(run());
  auto calls = log_.calls();
  EXPECT_EQ(between(calls, "tray icon", "thread cli install"),
            (Calls{"tray icon", "tray item without icon", "refresh_tray_status"}));
  EXPECT_EQ(calls.back(), "focus");
}

TEST_F(Setup, AThreadThatCannotStartIsFatal) {
  for (const char* name : {"cli install", "remote access"}) {
    CallLog log;
    RecordingServices services(log);
    FakeSetupShell shell(log);
    shell.failing_thread = name;
    desktop::SetupOptions options{data_.path(), ::getpid()};
    auto r = desktop::run_setup(shell, services, options);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "cannot start the " + std::string(name) + " thread");
    EXPECT_EQ(log.calls().back(), "thread " + std::string(name) + " cannot start");
  }
}

TEST_F(Setup, AWindowOffEveryScreenIsCentredBeforeItShows) {
  struct Case {
    std::optional<desktop::WindowPlacement> placement;
    bool centred;
  };
  const desktop::ScreenRect monitor{0, 0, 1920, 1080};
  const Case cases[] = {
      {desktop::WindowPlacement{{100, -30, 1180, 760}, {monitor}}, true},
      {desktop::WindowPlacement{{100, 100, 1180, 760}, {monitor}}, false},
      // A failed query or no monitor: nothing to judge by.
      {std::nullopt, false},
      {desktop::WindowPlacement{{100, -30, 1180, 760}, {}}, false},
  };
  for (const auto& c : cases) {
    CallLog log;
    RecordingServices services(log);
    FakeSetupShell shell(log);
    shell.placement = c.placement;
    desktop::SetupOptions options{data_.path(), ::getpid()};
    ASSERT_TRUE(desktop::run_setup(shell, services, options));
    const auto calls = log.calls();
    Calls expected{"window placement"};
    if (c.centred) {
      expected.push_back("lifecycle_log restored window was off-screen — recentring");
      expected.push_back("centre");
    }
    expected.push_back("show");
    expected.push_back("focus");
    EXPECT_EQ(Calls(calls.end() - static_cast<long>(expected.size()), calls.end()), expected);
  }
}

TEST_F(Setup, WithoutAMainWindowItEndsWithSuccess) {
  shell_.window = false;
  ASSERT_TRUE(run());
  EXPECT_EQ(log_.calls().back(), "supervise_remote_access");
}

TEST(SetupPaths, TheShippedProgramLiesInTheResourceFolder) {
  EXPECT_EQ(desktop::bundled_cli_path(std::string("/opt/quarlo")), "/opt/quarlo/resources/quarlo");
  EXPECT_EQ(desktop::bundled_cli_path(std::nullopt), "");
  EXPECT_EQ(desktop::bundled_cli_path(std::string()), "");
  // This test program's own folder.
  auto own = desktop::program_resource_dir();
  ASSERT_TRUE(own);
  EXPECT_EQ(::access((*own + "/quarlo-desktop-tests").c_str(), X_OK), 0) << *own;
}

TEST(SetupPaths, TheDataFolderIsInTheHomeElseTheCurrentFolder) {
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(desktop::setup_data_dir(), "/home/ann/.quarlo");
  }
  // An empty HOME: the password database's home.
  ScopedEnv home("HOME", "");
  auto account = desktop::account_home();
  EXPECT_EQ(desktop::setup_data_dir(), account ? *account + "/.quarlo" : ".quarlo");
}

}  // namespace
}  // namespace quarlo::test
