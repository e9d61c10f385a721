// The background service as the desktop drives it, through the built-in
// services (their lifecycle lines in the log file) and the service module,
// against a fake `systemctl` that is the whole PATH: no test reaches the
// real service manager.
#include "quarlo-desktop/src/lib/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "foundation/service_unit.h"
#include "lib/files.h"
#include "quarlo-desktop/src/lib/admin_types.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/ipc/commands_service.h"
#include "support/fake_service_manager.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using Calls = std::vector<std::string>;
using desktop::kServiceCallFailed;
using desktop::kServiceNotInstalled;

constexpr const char* kIsActive = "--user is-active --quiet quarlo.service";
constexpr const char* kResetFailed = "--user reset-failed quarlo.service";
constexpr const char* kStart = "--user start quarlo.service";
constexpr const char* kStop = "--user stop quarlo.service";
constexpr const char* kRestart = "--user restart quarlo.service";
constexpr const char* kNotLoaded = "Failed to stop quarlo.service: Unit quarlo.service not loaded.";

// A `systemctl` that says the unit is not active and never finishes a start.
constexpr const char* kHangingStart =
    "#!/bin/sh\n"
    "case \"$*\" in\n"
    "  '--user is-active --quiet quarlo.service') exit 3 ;;\n"
    "  '--user start quarlo.service') exec /bin/sleep 600 ;;\n"
    "esac\n"
    "exit 0\n";

std::string internal_failure() { return std::string(desktop::kAdminInternalMessage); }

class DesktopService : public testing::Test {
 protected:
  void SetUp() override { services_ = desktop::make_builtin_services(); }

  void install_unit() { put_file(service_file_path(), render_unit("/opt/quarlo-pkg", 38787)); }

  // The lines the built-in services wrote to `lifecycle.log`.
  Calls lifecycle_lines() const {
    Calls out;
    std::ifstream in(path_join(*desktop::desktop_context().log_dir, desktop::kLifecycleLogName));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Lines handed to a control of the test's own.
  desktop::ServiceControl control(std::chrono::milliseconds deadline = kServiceManagerDeadline) {
    desktop::ServiceControl c;
    c.deadline = deadline;
    c.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return c;
  }

  Calls control_lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Stops the unit successfully, which forgets whether the desktop started it.
  void forget_start() {
    ASSERT_TRUE(services_->bootout_service_unit());
    fake_.clear_calls();
  }

  TempHome home_;
  ScopedEnv state_{"XDG_STATE_HOME", std::nullopt};
  FakeServiceManager fake_;
  ScopedEnv path_{"PATH", fake_.path()};
  ScopedEnv init_{"QUARLO_INIT", "systemd"};
  std::unique_ptr<desktop::DesktopServices> services_;
  std::mutex mu_;
  Calls lines_;
};

TEST_F(DesktopService, WithoutAUnitNothingIsInstalledAndNothingRuns) {
  auto& s = *services_;
  EXPECT_EQ(s.installed_service_label().value(), std::nullopt);
  EXPECT_TRUE(s.service_manager_available().value());
  for (auto r : {s.kickstart_service_unit(), s.bootout_service_unit(), s.restart_service_unit()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kServiceNotInstalled);
  }
  EXPECT_EQ(fake_.calls("systemctl"), Calls{});

  install_unit();
  EXPECT_EQ(s.installed_service_label().value(), std::optional<std::string>("quarlo.service"));
  {
    // No user systemd: direct mode counts as not installed.
    ScopedEnv none("QUARLO_INIT", "none");
    EXPECT_EQ(s.installed_service_label().value(), std::nullopt);
    EXPECT_FALSE(s.service_manager_available().value());
    for (auto r : {s.kickstart_service_unit(), s.bootout_service_unit(), s.restart_service_unit()}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kServiceNotInstalled);
    }
  }
  {
    // Without QUARLO_INIT a user manager that does not answer (or a
    // machine without systemd, where it is not asked) means none.
    ScopedEnv unset("QUARLO_INIT", std::nullopt);
    fake_.answer("systemctl", "--user show-environment", 1);
    EXPECT_FALSE(s.service_manager_available().value());
    EXPECT_EQ(s.installed_service_label().value(), std::nullopt);
  }
  // Nothing but that question ran.
  for (const auto& call : fake_.calls("systemctl")) EXPECT_EQ(call, "--user show-environment");
  EXPECT_EQ(lifecycle_lines(), Calls{});
}

TEST_F(DesktopService, StartResetsAFailedUnitThenStartsIt) {
  install_unit();
  fake_.answer("systemctl", kIsActive, 3);
  ASSERT_TRUE(services_->kickstart_service_unit());
  EXPECT_EQ(fake_.calls("systemctl"), (Calls{kIsActive, kResetFailed, kStart}));
  EXPECT_EQ(lifecycle_lines(), Calls{});

  // A reset that fails is written down and changes nothing: the start decides.
  fake_.clear_calls();
  fake_.answer("systemctl", kResetFailed, 1, "", "Unit quarlo.service not loaded.\n");
  ASSERT_TRUE(services_->kickstart_service_unit());
  EXPECT_EQ(fake_.calls("systemctl"), (Calls{kIsActive, kResetFailed, kStart}));
  EXPECT_EQ(lifecycle_lines(), Calls{"service reset-failed: Unit quarlo.service not loaded."});

  // An active unit is only started (which changes nothing for systemd).
  fake_.clear_calls();
  fake_.answer("systemctl", kIsActive, 0);
  ASSERT_TRUE(services_->kickstart_service_unit());
  EXPECT_EQ(fake_.calls("systemctl"), (Calls{kIsActive, kStart}));
}

TEST_F(DesktopService, FailuresAreWrittenWithTheirDetail) {
  install_unit();
  fake_.answer("systemctl", kIsActive, 3);
  fake_.answer("systemctl", kStart, 1, "ignored\n", "  Job failed\n");
  auto started = services_->kickstart_service_unit();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kServiceCallFailed);

  // Standard error, else standard output, else "unknown error".
  fake_.answer("systemctl", kRestart, 1, " Access denied \n", "");
  auto restarted = services_->restart_service_unit();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), kServiceCallFailed);
  fake_.answer("systemctl", kRestart, 4);
  EXPECT_FALSE(services_->restart_service_unit());

  EXPECT_EQ(lifecycle_lines(), (Calls{"service start: Job failed", "service restart: Access denied",
                                      "service restart: unknown error"}));
  EXPECT_EQ(fake_.calls("systemctl"), (Calls{kIsActive, kResetFailed, kStart, kRestart, kRestart}));
}

TEST_F(DesktopService, StoppingAUnitTheManagerDoesNotKnowSucceeds) {
  install_unit();
  fake_.answer("systemctl", kStop, 5, "", std::string(kNotLoaded) + "\n");
  EXPECT_TRUE(services_->bootout_service_unit());
  fake_.answer("systemctl", kStop, 1, "", "Access denied\n");
  auto refused = services_->bootout_service_unit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kServiceCallFailed);
  fake_.answer("systemctl", kStop, 0);
  EXPECT_TRUE(services_->bootout_service_unit());
  EXPECT_EQ(lifecycle_lines(), (Calls{std::string("service stop: ") + kNotLoaded, "service stop: Access denied"}));
  EXPECT_EQ(fake_.calls("systemctl"), (Calls{kStop, kStop, kStop}));
}

TEST_F(DesktopService, WithoutSystemctlSomethingWentWrongAndNoLine) {
  install_unit();
  fake_.remove("systemctl");
  auto& s = *services_;
  for (auto r : {s.kickstart_service_unit(), s.bootout_service_unit(), s.restart_service_unit()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), internal_failure());
  }
  EXPECT_EQ(lifecycle_lines(), Calls{});
}

TEST_F(DesktopService, RestartRestartsTheUnit) {
  install_unit();
  EXPECT_TRUE(services_->restart_service_unit());
  EXPECT_EQ(fake_.calls("systemctl"), Calls{kRestart});
}

TEST_F(DesktopService, OnlyAStartOfAnInactiveUnitMakesItTheDesktops) {
  install_unit();
  auto& s = *services_;
  forget_start();
  EXPECT_FALSE(s.service_started_by_desktop());

  struct Case {
    int is_active;
    int start;
    bool theirs;
  };
  const Case cases[] = {
      {3, 0, true},   // it was not running: the desktop started it
      {0, 0, false},  // the user's always-on service ran already
      {3, 1, false},  // the start failed
  };
  for (const auto& c : cases) {
    forget_start();
    fake_.answer("systemctl", kIsActive, c.is_active);
    fake_.answer("systemctl", kStart, c.start, "", c.start ? "Job failed\n" : "");
    (void)s.kickstart_service_unit();
    EXPECT_EQ(s.service_started_by_desktop(), c.theirs) << c.is_active << " " << c.start;
  }

  // A failed stop keeps it; a stop of a unit the manager no longer knows
  // forgets it.
  fake_.answer("systemctl", kStart, 0);
  ASSERT_TRUE(s.kickstart_service_unit());
  ASSERT_TRUE(s.service_started_by_desktop());
  fake_.answer("systemctl", kStop, 1, "", "Access denied\n");
  EXPECT_FALSE(s.bootout_service_unit());
  EXPECT_TRUE(s.service_started_by_desktop());
  fake_.answer("systemctl", kStop, 5, "", kNotLoaded);
  EXPECT_TRUE(s.bootout_service_unit());
  EXPECT_FALSE(s.service_started_by_desktop());
}

TEST_F(DesktopService, AManagerThatDoesNotAnswerIsGivenUpAtTheDeadline) {
  install_unit();
  put_file(fake_.bin() + "/systemctl", kHangingStart, 0755);
  auto started = desktop::kickstart_service_unit(control(std::chrono::milliseconds(300)));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kServiceCallFailed);
  EXPECT_EQ(control_lines(), Calls{"service start: timed out"});
  EXPECT_FALSE(desktop::service_started_by_desktop());
}

TEST_F(DesktopService, RefreshLeavesTheUnitToTheServerPackage) {
  services_->refresh_service_unit();
  install_unit();
  const std::string before = file_text(service_file_path());
  services_->refresh_service_unit();
  EXPECT_EQ(file_text(service_file_path()), before);
  EXPECT_EQ(fake_.calls("systemctl"), Calls{});
  EXPECT_EQ(lifecycle_lines(), (Calls{"service unit refresh: none installed (or not ours)",
                                      "service unit refresh: kept by the server package"}));
}

TEST_F(DesktopService, TheServicesProcessesAreThoseOfItsControlGroup) {
  // This test runs in no unit of that name: its process is not the service's.
  EXPECT_FALSE(services_->pid_in_launchctl_list(::getpid()));
  EXPECT_FALSE(desktop::pid_in_service_unit(0));
}

TEST_F(DesktopService, ThePagesCommandsAnswerFromTheUnit) {
  // No daemon runs in this process: the restart goes to the unit.
  auto info = desktop::service_info_command(*services_);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value_json, R"({"platform":"linux","manager":"systemd","installed":false,"label":null,"supported":true})");
  auto start = desktop::service_start_command(*services_);
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.error, kServiceNotInstalled);

  install_unit();
  info = desktop::service_info_command(*services_);
  EXPECT_EQ(info.value_json,
            R"({"platform":"linux","manager":"systemd","installed":true,"label":"quarlo.service","supported":true})");
  fake_.answer("systemctl", kIsActive, 3);
  start = desktop::service_start_command(*services_);
  ASSERT_TRUE(start.ok) << start.error;
  EXPECT_EQ(start.value_json, "null");
  fake_.answer("systemctl", kStop, 1, "", "Access denied\n");
  auto stop = desktop::service_stop_command(*services_);
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.error, kServiceCallFailed);
  auto restart = desktop::daemon_restart_command(*services_);
  ASSERT_TRUE(restart.ok) << restart.error;
  EXPECT_EQ(fake_.calls("systemctl"), (Calls{kIsActive, kResetFailed, kStart, kStop, kRestart}));
  EXPECT_EQ(lifecycle_lines(), Calls{"service stop: Access denied"});
  {
    ScopedEnv none("QUARLO_INIT", "none");
    info = desktop::service_info_command(*services_);
    EXPECT_EQ(info.value_json, R"({"platform":"linux","manager":"systemd","installed":false,"label":null,"supported":false})");
  }
  fake_.remove("systemctl");
  stop = desktop::service_stop_command(*services_);
  EXPECT_EQ(stop.error, internal_failure());
}

// The real 60-second limit, once.
class DesktopServiceSlow : public DesktopService {};

TEST_F(DesktopServiceSlow, AStartThatNeverEndsIsGivenUpAfterAMinute) {
  install_unit();
  put_file(fake_.bin() + "/systemctl", kHangingStart, 0755);
  const auto begun = std::chrono::steady_clock::now();
  auto started = services_->kickstart_service_unit();
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kServiceCallFailed);
  EXPECT_GE(took, std::chrono::seconds(59));
  EXPECT_EQ(lifecycle_lines(), Calls{"service start: timed out"});
}

}  // namespace
}  // namespace quarlo::test
