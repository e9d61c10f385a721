// The manager's loop with a fake terminal and a fake clock (the pass rules:
// status life, timed refresh, pending actions), its child runs as real
// processes, the viewer runs, and the data snapshot against a real daemon
// and a stand-in that answers as a test chooses.
#include "tui/manager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands/cloud_commands.h"
#include "foundation/secret_store.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/fake_time.h"
#include "support/foreign_listener.h"
#include "support/manager_frames.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli::tui {
namespace {

using namespace std::chrono_literals;
using test::CannedAnswer;

// Stands in for the terminal, the daemon and the clock. A wait hands out
// the next queued event at once, or, with none queued, lets `wait_step`
// (the whole time-out when unset) pass on the fake clock.
struct FakeWorld {
  test::FakeTime time;
  std::deque<TerminalEvent> events;
  std::optional<std::chrono::milliseconds> wait_step;
  int fetches = 0;
  int actions = 0;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<bool> drawn_with_status;
  ChildRunOptions child;

  ManagerHooks hooks() {
    ManagerHooks h;
    h.draw = [this](const App& app, MonoTime) { drawn_with_status.push_back(app.status.has_value()); };
    h.wait = [this](std::chrono::milliseconds timeout) -> std::optional<TerminalEvent> {
      waits.push_back(timeout);
      if (!events.empty()) {
        TerminalEvent e = events.front();
        events.pop_front();
        return e;
      }
      time.advance(wait_step.value_or(timeout));
      return std::nullopt;
    };
    h.fetch = [this] {
      ++fetches;
      return test::manager_snapshot_stopped();
    };
    h.run_action = [this](App&, const ManagerAction&, MonoTime) { ++actions; };
    h.clock = time.monotonic();
    h.child = child;
    return h;
  }
  void key(KeyEvent k) { events.push_back(TerminalEvent{.key = k}); }
};

App fresh_app() { return new_app(test::manager_snapshot_stopped()); }

const OutputLog* shown_log(ManagerLoop& loop) {
  auto& overlay = loop.app().overlay;
  return overlay ? std::get_if<OutputLog>(&*overlay) : nullptr;
}

// Passes until `done` holds; a pass's own wait is the fake one, so real
// time goes by between passes.
bool pass_until(ManagerLoop& loop, const std::function<bool()>& done) {
  return test::wait_until([&] {
    EXPECT_TRUE(loop.pass());
    return done();
  }, 20s);
}

bool log_finished(ManagerLoop& loop) {
  const auto* log = shown_log(loop);
  return log != nullptr && !log->running;
}

bool process_gone(pid_t pid) {
  return test::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); });
}

// ---- pass rules --------------------------------------------------------------------

TEST(ManagerLoop, StatusIsDrawnAtFiveSecondsAndGoneAtTheNextPass) {
  FakeWorld w;
  ManagerLoop loop(fresh_app(), w.hooks());
  set_status(loop.app(), "Saved.", true, w.time.mono());
  w.time.advance(4750ms);
  // Drawn at T + 4.75 s, then at T + 5 s (not more than 5 s back), then gone.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.drawn_with_status, (std::vector<bool>{true, true, false}));
}

TEST(ManagerLoop, TimedRefreshComesAtTwoWholeSeconds) {
  FakeWorld w;
  ManagerLoop loop(fresh_app(), w.hooks());
  w.wait_step = 1900ms;
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.fetches, 0);
  w.wait_step = 100ms;
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.fetches, 1);
  // Counted again from that refresh.
  w.wait_step = 1999ms;
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.fetches, 1);
  w.wait_step = 1ms;
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.fetches, 2);
}

TEST(ManagerLoop, RefreshFetchesAtOnceAndAnActionRunsOnce) {
  FakeWorld w;
  w.wait_step = 0ms;
  ManagerLoop loop(fresh_app(), w.hooks());
  w.key(KeyEvent{.key = Key::kF, .f = 5});
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.fetches, 1);
  EXPECT_EQ(w.actions, 1);  // Refresh goes through the action runner too

  w.key(KeyEvent{.ch = U'p'});
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.actions, 2);
  EXPECT_EQ(w.fetches, 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.actions, 2);
  EXPECT_EQ(w.fetches, 2);
}

TEST(ManagerLoop, QuitEndsTheLoopAndReleasesDoNot) {
  FakeWorld w;
  ManagerLoop loop(fresh_app(), w.hooks());
  w.key(KeyEvent{.ch = U'q', .kind = KeyKind::kRelease});
  w.events.push_back(TerminalEvent{.kind = TerminalEvent::Kind::kResize, .size = {90, 20}});
  ASSERT_TRUE(loop.pass());
  ASSERT_TRUE(loop.pass());
  w.key(KeyEvent{.ch = U'c', .mods = modifier::kCtrl});
  EXPECT_FALSE(loop.pass());
  EXPECT_EQ(w.actions, 0);
}

// ---- child runs --------------------------------------------------------------------


TEST(ManagerChildRuns, ASecondRunKillsTheFirstAndReplacesItsLog) {
  FakeWorld w;
  w.child.program = "/bin/sh";
  ManagerLoop loop(fresh_app(), w.hooks());
  loop.request(action::RunChild{"first", {"-c", "sleep 30"}});
  ASSERT_TRUE(loop.pass());
  ASSERT_NE(loop.child(), nullptr);
  const pid_t first = loop.child()->pid();
  ASSERT_NE(shown_log(loop), nullptr);
  EXPECT_EQ(shown_log(loop)->title, "first");
  // While a run's output shows, the wait is short.
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.waits.back(), 80ms);

  loop.request(action::RunChild{"second", {"-c", "echo from-second"}});
  ASSERT_TRUE(loop.pass());
  EXPECT_TRUE(process_gone(first));
  ASSERT_NE(shown_log(loop), nullptr);
  EXPECT_EQ(shown_log(loop)->title, "second");
  ASSERT_TRUE(pass_until(loop, [&] { return log_finished(loop); }));
  const auto* log = shown_log(loop);
  EXPECT_EQ(log->lines, (std::deque<std::string>{"from-second", ""}));
  EXPECT_EQ(log->exit_ok, true);
  EXPECT_EQ(loop.child(), nullptr);
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(w.waits.back(), 250ms);
}

TEST(ManagerChildRuns, QuittingKillsARunningChild) {
  FakeWorld w;
  w.child.program = "/bin/sh";
  ManagerLoop loop(fresh_app(), w.hooks());
  loop.request(action::RunChild{"long", {"-c", "sleep 30"}});
  ASSERT_TRUE(loop.pass());
  ASSERT_NE(loop.child(), nullptr);
  const pid_t pid = loop.child()->pid();
  loop.request(action::Quit{});
  EXPECT_FALSE(loop.pass());
  EXPECT_EQ(loop.child(), nullptr);
  EXPECT_TRUE(process_gone(pid));
}

TEST(ManagerChildRuns, AStopEndsTheLogWithStoppedOnALineOfItsOwn) {
  FakeWorld w;
  w.child.program = "/bin/sh";
  w.wait_step = 0ms;  // no timed refresh: every fetch is the run's
  ManagerLoop loop(fresh_app(), w.hooks());
  // A partial line, and an escape sequence left open.
  loop.request(action::RunChild{"stop me", {"-c", "printf 'partial\\033['; sleep 30"}});
  ASSERT_TRUE(loop.pass());
  ASSERT_TRUE(pass_until(loop, [&] { return shown_log(loop)->lines.front() == "partial"; }));
  EXPECT_EQ(w.fetches, 0);
  loop.request(action::StopChild{});
  ASSERT_TRUE(pass_until(loop, [&] { return log_finished(loop); }));
  const auto* log = shown_log(loop);
  EXPECT_EQ(log->lines, (std::deque<std::string>{"partial", "Stopped.", ""}));
  EXPECT_EQ(log->exit_ok, false);
  EXPECT_FALSE(log->stopping);
  // The snapshot comes in the very pass that took Finished.
  EXPECT_EQ(w.fetches, 1);
  EXPECT_EQ(loop.child(), nullptr);
}

TEST(ManagerChildRuns, AProgramThatCannotStartSaysWhy) {
  FakeWorld w;
  w.child.program = "/nonexistent/quarlo";
  ManagerLoop loop(fresh_app(), w.hooks());
  loop.request(action::RunChild{"nothing", {"status"}});
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(loop.child(), nullptr);
  const auto* log = shown_log(loop);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->lines.front(), "Could not run that: No such file or directory");
  EXPECT_FALSE(log->running);
  EXPECT_EQ(log->exit_ok, false);
}

TEST(ManagerChildRuns, ArgumentsReachTheChildLiterally) {
  test::TempDir dir;
  const std::string marker = dir.file("made");
  FakeWorld w;
  w.child.program = "/bin/echo";
  ManagerLoop loop(fresh_app(), w.hooks());
  const std::string arg = "$(touch " + marker + ")";
  loop.request(action::RunChild{"echo", {arg, "; touch " + marker}});
  ASSERT_TRUE(pass_until(loop, [&] { return log_finished(loop); }));
  EXPECT_EQ(shown_log(loop)->lines.front(), arg + " ; touch " + marker);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ManagerChildRuns, OutputForAClosedLogIsDropped) {
  FakeWorld w;
  w.child.program = "/bin/sh";
  ManagerLoop loop(fresh_app(), w.hooks());
  loop.request(action::RunChild{"late", {"-c", "sleep 0.3; echo late"}});
  ASSERT_TRUE(loop.pass());
  // The log is closed and the key legend opened over the screen.
  loop.app().overlay = overlay::Help{};
  ASSERT_TRUE(pass_until(loop, [&] { return loop.child() == nullptr; }));
  ASSERT_TRUE(loop.app().overlay);
  EXPECT_TRUE(std::holds_alternative<overlay::Help>(*loop.app().overlay));
}

TEST(ManagerChildRuns, AViewerRunKeepsItsSpec) {
  FakeWorld w;
  w.child.program = "/bin/echo";
  ManagerLoop loop(fresh_app(), w.hooks());
  const ViewerSpec shown = viewer::Logs{.grep = "x", .level = std::nullopt};
  loop.request(action::OpenViewer{shown});
  ASSERT_TRUE(pass_until(loop, [&] { return log_finished(loop); }));
  const auto* log = shown_log(loop);
  EXPECT_EQ(log->title, "View logs · “x”");
  EXPECT_EQ(log->viewer, shown);
  EXPECT_EQ(log->lines.front(), "logs --lines 1000 --grep x");
}

// ---- viewer runs -------------------------------------------------------------------

TEST(ManagerViewerRuns, ArgumentsAndTitles) {
  struct Case {
    ViewerSpec shown;
    std::vector<std::string> args;
    std::string title;
  };
  const Case cases[] = {
      {viewer::Logs{.grep = "err", .level = "error"},
       {"logs", "--lines", "1000", "--level", "error", "--grep", "err"},
       "View logs · Errors · “err”"},
      {viewer::Logs{.grep = "", .level = "warn"},
       {"logs", "--lines", "1000", "--level", "warn"},
       "View logs · Warnings"},
      {viewer::Logs{.grep = "", .level = "loud"},
       {"logs", "--lines", "1000", "--level", "loud"},
       "View logs"},
      {viewer::Logs{}, {"logs", "--lines", "1000"}, "View logs"},
      {viewer::Audit{.day = "2026-03-04", .search = "rm", .action = "fs-write", .session = "s1"},
       {"audit", "show", "2026-03-04", "--action", "fs-write", "--session", "s1", "--search", "rm"},
       "Audit trail · 2026-03-04 · File written · session s1 · “rm”"},
      {viewer::Audit{.day = "2026-03-04"}, {"audit", "show", "2026-03-04"},
       "Audit trail · 2026-03-04"},
  };
  for (const auto& c : cases) {
    const auto run = viewer_run(c.shown);
    EXPECT_EQ(run.args, c.args) << c.title;
    EXPECT_EQ(run.title, c.title);
  }
}

// ---- the snapshot ------------------------------------------------------------------

TEST(ManagerReach, DetailOfTheReachLine) {
  using R = RemoteStatusReport;
  struct Case {
    bool on;
    bool signed_in;
    std::optional<R> report;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {true, false, std::nullopt, "sign in to use it"},
      {true, false, R{.state = "on", .hostname = "h.example"}, "https://h.example"},
      {true, true, R{.state = "on", .hostname = "h.example"}, "https://h.example"},
      {true, true, R{.state = "on"}, std::nullopt},
      {true, true, R{.state = "off", .reason = "link_invalid"}, "link no longer valid — sign in again"},
      {true, true, R{.state = "retrying"}, "can't reach the cloud, retrying"},
      {true, true, std::nullopt, std::nullopt},
      {true, true, R{.state = "off", .reason = "stopped"}, std::nullopt},
      {false, false, R{.state = "on", .hostname = "h.example"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reach_detail(c.on, c.signed_in, c.report), c.want)
        << c.on << c.signed_in << (c.report ? c.report->state : "none");
}

class ManagerSnapshotTest : public testing::Test {
 protected:
  std::vector<std::string> targets(const test::AdminStandIn& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  test::TempHome home_;
  test::ScopedEnv port_{"PORT", std::nullopt};
};

TEST_F(ManagerSnapshotTest, ARunningDaemonsDataIsRead) {
  test::AdminStandIn server([](const test::ScriptedRequest& r) {
    if (r.target == "/health") return CannedAnswer{200, R"({"ok":true})"};
    if (r.target == "/admin/devices")
      return CannedAnswer{200, R"({"devices":[{"id":"d1","label":"Pixel","role":"operate"}]})"};
    if (r.target == "/admin/config")
      return CannedAnswer{200, R"({"config":{"allowedRoots":["/a","/b"],"audit":false,
                                             "hostLabel":"desk"},"locked":["audit"]})"};
    if (r.target == "/admin/auth/lockouts")
      return CannedAnswer{200, R"({"lockouts":[{"failures":10,"expiresInSecs":299}]})"};
    if (r.target == "/admin/audit") return CannedAnswer{200, R"({"days":["2026-03-04"]})"};
    if (r.target == "/admin/cloud/status") return CannedAnswer{200, R"({"needsUpdate":null})"};
    return CannedAnswer{404, "{}"};
  });
  CliAdminClient client(server.port(), "tok-1");
  const ManagerSnapshot s = fetch_snapshot(client);
  EXPECT_TRUE(s.running);
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].label, "Pixel");
  EXPECT_FALSE(s.devices_error);
  EXPECT_EQ(s.allowed_folders, (std::vector<std::string>{"/a", "/b"}));
  ASSERT_EQ(s.lockouts.size(), 1u);
  EXPECT_EQ(s.lockouts[0].failures, 10u);
  EXPECT_EQ(s.audit_days, (std::vector<std::string>{"2026-03-04"}));
  ASSERT_TRUE(s.config);
  EXPECT_FALSE(s.config->audit);
  EXPECT_EQ(s.config->hostLabel, "desk");
  EXPECT_EQ(s.config->locked, (std::vector<std::string>{"audit"}));
  EXPECT_TRUE(s.notices.empty());
  EXPECT_FALSE(s.signed_in);
  EXPECT_FALSE(s.host_label.empty());
  EXPECT_FALSE(s.version.empty());
  // Every request but the probe carried the token.
  for (const auto& r : server.requests())
    if (r.target != "/health") {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-1") << r.target;
    }
}

TEST_F(ManagerSnapshotTest, AProbeThatFailsOrIsSlowMeansDownAndNothingMoreIsAsked) {
  for (const bool slow : {false, true}) {
    test::AdminStandIn server([slow](const test::ScriptedRequest& r) {
      if (r.target == "/health") {
        if (!slow) return CannedAnswer{500, "{}"};
        std::this_thread::sleep_for(2500ms);
      }
      return CannedAnswer{200, "{}"};
    });
    CliAdminClient client(server.port(), "tok-1");
    const ManagerSnapshot s = fetch_snapshot(client);
    EXPECT_FALSE(s.running) << slow;
    EXPECT_TRUE(s.devices.empty());
    EXPECT_FALSE(s.devices_error);
    EXPECT_FALSE(s.audit_days);
    EXPECT_FALSE(s.config);
    EXPECT_TRUE(s.notices.empty());
    EXPECT_EQ(targets(server), std::vector<std::string>{"/health"}) << slow;
  }
}

TEST_F(ManagerSnapshotTest, RefusedDevicesShowWhy) {
  test::AdminStandIn server([](const test::ScriptedRequest& r) {
    if (r.target == "/admin/devices") return CannedAnswer{401, R"({"error":"unauthorized"})"};
    return CannedAnswer{200, "{}"};
  });
  CliAdminClient client(server.port(), "tok-1");
  const ManagerSnapshot s = fetch_snapshot(client);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.devices_error,
            "quarlo refused this request. Run it as the same user who installed it.");
}

TEST_F(ManagerSnapshotTest, AnotherUsersListenerGetsNoRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::ForeignListener other;
  CliAdminClient client(other.port(), "tok-1");
  const ManagerSnapshot s = fetch_snapshot(client);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.devices_error, "port " + std::to_string(other.port()) +
                                 " is held by another user's program; not sending the admin token");
  EXPECT_TRUE(other.untouched());
}

TEST_F(ManagerSnapshotTest, CloudNotices) {
  std::string status_body;
  test::AdminStandIn server([&status_body](const test::ScriptedRequest& r) {
    if (r.target == "/admin/cloud/status") return CannedAnswer{200, status_body};
    return CannedAnswer{200, "{}"};
  });
  CliAdminClient client(server.port(), "tok-1");
  auto titles = [&](std::string body) {
    status_body = std::move(body);
    std::vector<std::string> out;
    for (const auto& n : fetch_snapshot(client).notices) out.push_back(n.title);
    return out;
  };
  EXPECT_EQ(titles(R"({"needsUpdate":true,"needsRelink":true})"),
            (std::vector<std::string>{"Update required", "Sign in again"}));
  EXPECT_EQ(titles(R"({"needsUpdate":null})"), std::vector<std::string>{});
  EXPECT_EQ(titles(R"({"needsUpdate":false,"needsRelink":1})"),
            std::vector<std::string>{"Sign in again"});

  // A sign-in saved by a newer version: read, never changed.
  std::string newer = "QOK3" + std::string(72, 'x');
  test::put_file(secrets_key_path(), newer);
  status_body = "{}";
  const auto notices = fetch_snapshot(client).notices;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Update required");
  EXPECT_EQ(notices[0].text, cloud_status_notices(nlohmann::json::object(), true)[0].text);
  EXPECT_NE(notices[0].text, cloud_status_notices(R"({"needsUpdate":true})"_json, false)[0].text);
  EXPECT_EQ(test::file_text(secrets_key_path()), newer);
  EXPECT_TRUE(secrets_from_newer_version());
}

TEST_F(ManagerSnapshotTest, NoNoticesWhileTheDaemonIsDown) {
  test::put_file(secrets_key_path(), "QOK9" + std::string(72, 'x'));
  CliAdminClient client(test::free_loopback_port(), "tok-1");
  const ManagerSnapshot s = fetch_snapshot(client);
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.notices.empty());
}

TEST(SecretsFromNewerVersion, OnlyANewerTagCounts) {
  test::TempHome home;
  EXPECT_FALSE(secrets_from_newer_version());  // no file
  EXPECT_FALSE(std::filesystem::exists(secrets_key_path()));
  const std::pair<std::string, bool> cases[] = {
      {"QOK3" + std::string(72, 'x'), true},
      {"QOK9", true},
      {"QOK2" + std::string(72, 'x'), false},
      {"QOK:" + std::string(72, 'x'), false},
      {"QOK3" + std::string(28, 'x'), false},  // 32 bytes: an older key in the clear
      {"QOK", false},
  };
  for (const auto& [content, want] : cases) {
    test::put_file(secrets_key_path(), content);
    EXPECT_EQ(secrets_from_newer_version(), want) << content;
    EXPECT_EQ(test::file_text(secrets_key_path()), content);
  }
}

TEST(ManagerSnapshotDaemon, ARealDaemonIsRunningWithItsSettings) {
  test::TempHome home;
  test::DaemonProcess daemon(home.path());
  CliAdminClient client = new_cli_admin_client(daemon.port());
  const ManagerSnapshot s = fetch_snapshot(client);
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.devices_error);
  EXPECT_TRUE(s.devices.empty());
  EXPECT_TRUE(s.lockouts.empty());
  EXPECT_TRUE(s.audit_days);
  ASSERT_TRUE(s.config);
  EXPECT_EQ(s.config->allowedRoots, s.allowed_folders);
  ASSERT_TRUE(daemon.stop(SIGTERM, 10s));
  const ManagerSnapshot down = fetch_snapshot(client);
  EXPECT_FALSE(down.running);
  EXPECT_FALSE(down.config);
  EXPECT_FALSE(down.audit_days);
}

// ---- opening failure ---------------------------------------------------------------

// Standard output and standard error into files for the length of a call.
class CapturedOutput {
 public:
  CapturedOutput() {
    for (int fd : {1, 2}) {
      saved_[fd - 1] = ::dup(fd);
      const int file = ::open(dir_.file(std::to_string(fd)).c_str(), O_WRONLY | O_CREAT, 0600);
      ::dup2(file, fd);
      ::close(file);
    }
  }
  ~CapturedOutput() { give_back(); }
  void give_back() {
    for (int fd : {1, 2}) {
      if (saved_[fd - 1] < 0) continue;
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
      saved_[fd - 1] = -1;
    }
  }
  std::string text(int fd) const { return test::file_text(dir_.file(std::to_string(fd))); }

 private:
  test::TempDir dir_;
  int saved_[2] = {-1, -1};
};

TEST(ManagerStart, AScreenThatCannotOpenSaysSoAndGivesTheTerminalBack) {
  test::TempHome home;
  test::LocalPty pty;
  ManagerOptions options;
  // Raw mode goes on, then writing the screen's opening fails.
  options.fds = {pty.slave(), -1};
  {
    CapturedOutput captured;
    run_manager(test::free_loopback_port(), std::move(options));
    captured.give_back();
    EXPECT_EQ(captured.text(2),
              "quarlo: could not open the full-screen view (Bad file descriptor) — try `quarlo "
              "menu`.\n");
    // No simple menu, and nothing but the restore sequence.
    EXPECT_EQ(captured.text(1).find("What do you want to do?"), std::string::npos);
  }
  EXPECT_TRUE(pty.settings_as_before());
  // A second start opens normally: nothing was left claimed.
  auto again = Terminal::open({pty.slave(), pty.slave()});
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace quarlo::cli::tui
