// Session hosts started and ended by the daemon's side, against real
// `quarlo session-host` processes (and stand-in programs for the failures):
// the host event log lines, duplicate refusal, kill with confirmation, device
// pins put in place at start, the cached pin check, the start-up sweep,
// ending all sessions and the restore of saved sessions after a reboot.
#include "session_backend/launch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "daemon/housekeeping.h"
#include "lib/files.h"
#include "platform/boot_time.h"
#include "foundation/run_dir.h"
#include "session_backend/device_pins.h"
#include "session_backend/end_all.h"
#include "session_backend/native.h"
#include "session_backend/saved_sessions.h"
#include "session_backend/size_pins.h"
#include "support/fake_host.h"
#include "support/host_harness.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = test::file_text(path);
  if (text == "(missing)") return out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // Without the time stamp: "<event> key=... fields".
    std::string line = text.substr(pos, nl - pos);
    out.push_back(line.substr(line.find(' ') + 1));
    pos = nl + 1;
  }
  return out;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

class Launch : public testing::Test {
 protected:
  ~Launch() override {
    for (const auto& id : started_) (void)kill_session(size_pins(), id);
  }

  SpawnRequest request(const std::string& id) {
    started_.push_back(id);
    return SpawnRequest{id, home_.path(), "exec sleep 600", std::nullopt, std::nullopt};
  }
  std::vector<std::string> events() const { return log_lines(log_path()); }
  std::string log_path() const { return dir_.file("host.log"); }
  std::string key(const std::string& id) const { return "key=" + session_key(id); }
  // A stand-in host program.
  void fake_program(const std::string& body) {
    test::put_file(dir_.file("fake-host"), "#!/bin/sh\n" + body + "\n", 0700);
    fake_.reset();
    fake_ = std::make_unique<test::ScopedEnv>("QUARLO_SESSION_HOST_BIN", dir_.file("fake-host"));
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  test::TempDir dir_;
  test::ScopedEnv bin_{"QUARLO_SESSION_HOST_BIN", test::quarlo_bin()};
  test::ScopedEnv log_{"QUARLO_SESSION_HOST_LOG", dir_.file("host.log")};
  std::unique_ptr<test::ScopedEnv> fake_;
  std::vector<std::string> started_;
};

TEST_F(Launch, StartAnswersRefusesADuplicateAndAKillConfirms) {
  ASSERT_TRUE(launch_session_host(request("s1")));
  auto lines = events();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(has_line_starting(lines, "spawn_ok " + key("s1") + " mode=direct ms="))
      << test::file_text(log_path());
  EXPECT_EQ(session_alive("s1").value_or(false), true);

  auto again = launch_session_host(request("s1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the session engine refused (None): duplicate session: s1");

  const std::string socket = test::host_socket_path_for("s1");
  EXPECT_TRUE(std::filesystem::exists(socket));
  ASSERT_TRUE(kill_session(size_pins(), "s1"));
  EXPECT_TRUE(has_line_starting(events(), "kill " + key("s1") + " result=confirmed"));
  EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(socket); }));

  // Gone already: the connection fails and the log says so.
  auto twice = kill_session(size_pins(), "s1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "the session engine refused (None): can't find session: s1");
  EXPECT_EQ(events().back(), "kill " + key("s1") + " result=unconfirmed");
}

TEST_F(Launch, RefusalsBeforeAnyProcessStarts) {
  auto bad_agent = request("s2");
  bad_agent.agent = "my agent";
  EXPECT_EQ(launch_session_host(bad_agent).error().text(), "unsafe session id: my agent");
  bad_agent.agent = "";
  EXPECT_EQ(launch_session_host(bad_agent).error().text(), "unsafe session id: ");
  EXPECT_EQ(launch_session_host(request("a/b")).error().text(), "unsafe session id: a/b");
  test::ScopedEnv none("QUARLO_SESSION_HOST_BIN", dir_.file("missing"));
  EXPECT_TRUE(launch_session_host(request("s2")).error().is<SessionEngineError::Unavailable>());
  EXPECT_TRUE(events().empty());
}

TEST_F(Launch, ArgumentVectors) {
  SpawnRequest r{"s3", "/w", "echo hi", std::nullopt, std::nullopt};
  EXPECT_EQ(session_host_args(r),
            (std::vector<std::string>{"session-host", "s3", "--cwd", "/w", "--command", "echo hi"}));
  r.agent = "codex";
  r.devices = std::vector<std::string>{};
  EXPECT_EQ(session_host_args(r),
            (std::vector<std::string>{"session-host", "s3", "--cwd", "/w", "--command", "echo hi",
                                      "--agent", "codex", "--devices", "[]", "--deny", "1"}));
  r.devices = std::vector<std::string>{"a1", "b\"2"};
  EXPECT_EQ(session_host_args(r)[9], R"(["a1","b\"2"])");
}

TEST_F(Launch, ALockedSessionFailsWithItsLogLine) {
  const std::string lock = test::host_lock_path_for("s4");
  UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  auto r = launch_session_host(request("s4"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the session engine refused (None): session host exited (exit status: 3)");
  EXPECT_EQ(events().back(), "spawn_fail " + key("s4") + " mode=direct reason=locked code=3");
}

TEST_F(Launch, EarlyExitsAndTheDeadline) {
  fake_program("exit 0");
  ASSERT_TRUE(launch_session_host(request("s5")));
  EXPECT_TRUE(has_line_starting(events(), "spawn_ok " + key("s5") + " mode=direct ms="));
  EXPECT_NE(events().back().find(" ended=1"), std::string::npos) << events().back();

  fake_program("kill -9 $$");
  auto killed = launch_session_host(request("s5"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(),
            "the session engine refused (None): session host exited (signal: 9 (SIGKILL))");
  EXPECT_EQ(events().back(), "spawn_fail " + key("s5") + " mode=direct reason=signal");

  fake_program("exec sleep 60");
  auto began = std::chrono::steady_clock::now();
  auto slow = launch_session_host(request("s5"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, kLaunchDeadline);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "the session engine refused (None): session host did not start");
  EXPECT_EQ(events().back(), "spawn_fail " + key("s5") + " mode=direct reason=timeout");
}

TEST_F(Launch, DevicesArePinnedExactlyAndRefusedDuringTheStart) {
  auto r = request("p1");
  r.devices = std::vector<std::string>{"phone-1", " ", "", "phone_2"};
  auto outcome = start_session_with_devices(r);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, StartOutcome::kStarted);
  auto pin = session_device_pin("p1");
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, (DevicePin{{"phone-1", "phone_2"}}));
  EXPECT_TRUE(device_passes_pin("p1", "phone-1"));
  EXPECT_TRUE(device_passes_pin("p1", "phone_2"));
  EXPECT_FALSE(device_passes_pin("p1", "phone-2"));
  EXPECT_FALSE(device_passes_pin("p1", std::nullopt));
  EXPECT_FALSE(session_refuses_all_devices("p1"));

  // While a pinned start is in progress every check refuses every device.
  begin_pinned_start("p1");
  EXPECT_TRUE(session_refuses_all_devices("p1"));
  EXPECT_FALSE(device_passes_pin("p1", "phone-1"));
  EXPECT_FALSE(device_passes_pin_cached("p1", "phone-1"));
  end_pinned_start("p1");
  EXPECT_TRUE(device_passes_pin("p1", "phone-1"));

  // Only blank ids: a session no device may open.
  auto blank = request("p3");
  blank.devices = std::vector<std::string>{" ", ""};
  ASSERT_EQ(start_session_with_devices(blank).value_or(StartOutcome::kPinFailed),
            StartOutcome::kStarted);
  EXPECT_EQ(session_device_pin("p3").value_or(DevicePin{}), DevicePin{std::vector<std::string>{}});
  EXPECT_FALSE(device_passes_pin("p3", std::nullopt));
  EXPECT_FALSE(device_passes_pin("p3", "phone-1"));

  // Without a list: every device, and an old failure mark is cleared.
  mark_pin_failed("p2");
  ASSERT_TRUE(start_session_with_devices(request("p2")));
  EXPECT_FALSE(session_refuses_all_devices("p2"));
  EXPECT_TRUE(device_passes_pin("p2", std::nullopt));
  EXPECT_TRUE(device_passes_pin("p2", "anyone"));
}

TEST_F(Launch, AdmissionRule) {
  using R = Result<DevicePin, SessionEngineError>;
  EXPECT_FALSE(device_admitted_by_pin(R(fail(SessionEngineError::refused("x"))), "d"));
  EXPECT_TRUE(device_admitted_by_pin(R(DevicePin{}), std::nullopt));
  EXPECT_TRUE(device_admitted_by_pin(R(DevicePin{}), "d"));
  EXPECT_FALSE(device_admitted_by_pin(R(DevicePin{std::vector<std::string>{}}), std::nullopt));
  EXPECT_FALSE(device_admitted_by_pin(R(DevicePin{std::vector<std::string>{}}), "d"));
  EXPECT_TRUE(device_admitted_by_pin(R(DevicePin{{"a", "d"}}), "d"));
  EXPECT_FALSE(device_admitted_by_pin(R(DevicePin{{"a", "d"}}), "D"));
}

TEST_F(Launch, CachedChecksAskTheHostAtMostOnceASecond) {
  const std::string socket = test::host_socket_path_for("c1");
  test::FakeHost host(socket, "c1");
  protocol::Welcome w = host.welcome();
  w.meta["devices"] = json::Json::array({"phone-1"});
  host.set_welcome(w);
  forget_cached_pin("c1");
  EXPECT_TRUE(device_passes_pin_cached("c1", "phone-1"));
  EXPECT_FALSE(device_passes_pin_cached("c1", "phone-2"));
  EXPECT_EQ(host.accepted(), 1);
  std::this_thread::sleep_for(kPinRefreshEvery + std::chrono::milliseconds(100));
  EXPECT_TRUE(device_passes_pin_cached("c1", "phone-1"));
  EXPECT_EQ(host.accepted(), 2);
  forget_cached_pin("c1");
}

TEST_F(Launch, TheSweepEndsSessionsLeftRefusingEveryDevice) {
  ASSERT_TRUE(launch_session_host(request("keep")));
  auto denied = request("denied");
  denied.devices = std::vector<std::string>{"phone-1"};
  // Launched alone, as a start whose pin never got confirmed leaves it.
  ASSERT_TRUE(launch_session_host(denied));
  EXPECT_EQ(sweep_denied_sessions(size_pins()), std::vector<std::string>{"denied"});
  EXPECT_EQ(events().back(), "sweep key=- killed=1 failed=0");
  EXPECT_EQ(session_alive("keep").value_or(false), true);
  EXPECT_EQ(session_alive("denied").value_or(true), false);
  const auto before = events().size();
  EXPECT_TRUE(sweep_denied_sessions(size_pins()).empty());
  EXPECT_EQ(events().size(), before);
}

TEST_F(Launch, EndingAllSessionsEndsFortyHostsAndRemovesTheRunDirectories) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("all-" + std::to_string(i));
    ASSERT_TRUE(launch_session_host(request(ids.back()))) << ids.back();
  }
  test::put_file(home_.data_dir() + "/run.json", R"({"dir":"/nowhere"})");
  // Worked out before: finding a socket path makes the run directory.
  const std::string run_dir = parent_path(parent_path(test::host_socket_path_for("all-0")));
  auto report = end_all_sessions();
  EXPECT_EQ(report.ended, 40u);
  EXPECT_EQ(report.left, 0u);
  EXPECT_EQ(report.forced, 0u);
  EXPECT_EQ(report.removed, (std::vector<std::string>{run_dir, home_.data_dir() + "/run.json"}));
  EXPECT_FALSE(std::filesystem::exists(run_dir));
  EXPECT_EQ(events().back(), "uninstall key=- ended=40 forced=0 left=0");
  for (const auto& id : ids) EXPECT_EQ(session_alive(id).value_or(true), false) << id;
}

TEST_F(Launch, ASimulatedRebootRestoresSavedSessionsAsShells) {
  test::TempDir folder;
  SessionEntry e;
  e.id = "saved-1";
  e.name = "build";
  e.agent = "codex";
  e.cwd = folder.path();
  e.roots = {folder.path(), home_.path()};
  e.created_at = "2025-01-01T00:00:00Z";
  SessionEntry gone = e;
  gone.id = "saved-2";
  gone.cwd = folder.path() + "/gone";
  started_.push_back("saved-1");
  save_session_entries(sessions_json_path(), {e, gone});
  // Written before this computer started.
  auto boot = boot_time_seconds();
  ASSERT_TRUE(boot);
  timespec times[2] = {{*boot - 10, 0}, {*boot - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sessions_json_path().c_str(), times, 0), 0);

  testing::internal::CaptureStdout();
  restore_or_prune_saved_sessions();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("restored session saved-1 in " + folder.path() + " as shell\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("not restoring session saved-2: its folder " + gone.cwd + " is gone\n"),
            std::string::npos)
      << out;

  auto listed = list_native_sessions_or_empty();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "saved-1");
  EXPECT_EQ(listed[0].agent, "shell");
  EXPECT_EQ(listed[0].name, "build");
  EXPECT_TRUE(listed[0].restored);
  EXPECT_EQ(session_roots("saved-1"), e.roots);
  // Both entries stay, and the list is now newer than the boot: a second
  // start prunes the one that did not come back instead of restoring again.
  EXPECT_EQ(load_session_entries(sessions_json_path()).size(), 2u);
  testing::internal::CaptureStdout();
  restore_or_prune_saved_sessions();
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("restored"), std::string::npos);
  auto kept = load_session_entries(sessions_json_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "saved-1");
}

TEST_F(Launch, RememberSavesTheLiveSessionAndARenameKeepsItsCreationTime) {
  auto r = request("rem");
  r.agent = "codex";
  r.devices = std::vector<std::string>{"phone-1"};
  ASSERT_EQ(start_session_with_devices(r).value_or(StartOutcome::kPinFailed),
            StartOutcome::kStarted);
  remember_session("rem", "2025-01-01T00:00:00Z");
  remember_session("not-live", "2025-01-01T00:00:00Z");
  ASSERT_TRUE(set_session_meta("rem", MetaUpdate{MetaUpdate::Name{"renamed"}}));
  remember_session("rem", "2025-09-09T00:00:00Z");
  auto saved = load_session_entries(sessions_json_path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "rem");
  EXPECT_EQ(saved[0].name, "renamed");
  EXPECT_EQ(saved[0].agent, "codex");
  EXPECT_EQ(saved[0].cwd, home_.path());
  EXPECT_EQ(saved[0].roots, std::vector<std::string>{home_.path()});
  EXPECT_EQ(saved[0].devices, std::vector<std::string>{"phone-1"});
  EXPECT_EQ(saved[0].created_at, "2025-01-01T00:00:00Z");
  // Ending it through the routes forgets it.
  forget_session("rem");
  EXPECT_TRUE(load_session_entries(sessions_json_path()).empty());
}

// The pid of the host of a session, from the processes' command lines.
pid_t host_pid(const std::string& id) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::file_text(e.path().string() + "/cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < cmdline.size();) {
      auto end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (argv.size() >= 3 && argv[1] == "session-host" && argv[2] == id) return std::stoi(name);
  }
  return -1;
}

// A started session is saved from what the daemon asked for: its host is
// not asked, so a host that is slow to answer (here: stopped) cannot keep
// it out of the list.
TEST_F(Launch, AStartedSessionIsSavedEvenWhileItsHostCannotAnswer) {
  auto r = request("late");
  r.devices = std::vector<std::string>{"phone-1"};
  ASSERT_EQ(start_session_with_devices(r).value_or(StartOutcome::kPinFailed),
            StartOutcome::kStarted);
  const pid_t pid = host_pid("late");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  remember_started_session("late", "codex", {home_.path(), "/srv"}, r.devices,
                           "2025-01-01T00:00:00Z");
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  auto saved = load_session_entries(sessions_json_path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "late");
  EXPECT_EQ(saved[0].agent, "codex");
  EXPECT_EQ(saved[0].cwd, home_.path());
  EXPECT_EQ(saved[0].roots, (std::vector<std::string>{home_.path(), "/srv"}));
  EXPECT_EQ(saved[0].devices, std::vector<std::string>{"phone-1"});
  EXPECT_EQ(saved[0].created_at, "2025-01-01T00:00:00Z");
}

// A daemon killed between starting a host and saving it leaves a live
// session that the list lacks: the next start adds it as it is, without
// restarting it.
TEST_F(Launch, AtStartALiveSessionMissingFromTheListIsAdopted) {
  SessionEntry other;
  other.id = "listed";
  other.cwd = home_.path();
  other.roots = {home_.path()};
  other.created_at = "2025-01-01T00:00:00Z";
  auto listed = request("listed");
  ASSERT_TRUE(launch_session_host(listed));
  save_session_entries(sessions_json_path(), {other});
  auto r = request("unsaved");
  r.agent = "codex";
  ASSERT_TRUE(launch_session_host(r));
  const pid_t pid = host_pid("unsaved");
  ASSERT_GT(pid, 0);

  testing::internal::CaptureStdout();
  restore_or_prune_saved_sessions();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("saved live session unsaved, which the saved list lacked"), std::string::npos)
      << out;
  auto saved = load_session_entries(sessions_json_path());
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], other);
  EXPECT_EQ(saved[1].id, "unsaved");
  EXPECT_EQ(saved[1].agent, "codex");
  EXPECT_EQ(saved[1].cwd, home_.path());
  EXPECT_EQ(host_pid("unsaved"), pid) << "adopted, not restarted";
  auto live = list_native_sessions_or_empty();
  for (const auto& s : live) EXPECT_FALSE(s.restored) << s.id;
}

}  // namespace
}  // namespace quarlo
