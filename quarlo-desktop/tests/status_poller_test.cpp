// The status poller on a runtime of the test's own, with recording
// services, a fake window and a recording event sink. Most tests step the
// poller one poll at a time with `status_wake` permits, its intervals set
// far beyond the test's length.
#include "quarlo-desktop/src/lib/status_poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "desktop_fakes.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using desktop::AdminCallError;
using desktop::AdminStatus;
using desktop::MainWindowState;
using desktop::StatusKind;
using json::Json;
using namespace std::chrono_literals;

constexpr auto kNever = std::chrono::hours(1);
constexpr auto kLimit = std::chrono::seconds(30);

AdminStatus running_status() {
  AdminStatus s;
  s.running = true;
  s.version = "1.2.3";
  s.pid = 4242;
  s.uptime_ms = 1000;
  s.port = 38787;
  s.bind = "0.0.0.0";
  s.tls = false;
  s.admin_loopback = true;
  s.perms_ok = true;
  s.sessions = 2;
  s.devices = 1;
  s.tunnel = "off";
  s.tunnel_detected = false;
  s.preview_port = 8080;
  s.preview_tunnel = "https://p.example";
  return s;
}

const MainWindowState kShown{true, true, false};
const MainWindowState kHidden{true, false, false};

class StatusPoller : public testing::Test {
 protected:
  void start(desktop::PollerSettings settings = {kNever, kNever, 1800ms}) {
    desktop::PollerParts parts;
    parts.services = &services_;
    parts.board = &board_;
    parts.window = &window_;
    parts.events = &events_;
    parts.wake = &wake_;
    parts.refresh_tray_status = [this] { ++refreshes_; };
    parts.polled = [this] { ++polls_; };
    parts.settings = settings;
    runtime_ = std::make_unique<desktop::DesktopRuntime>();
    desktop::start_status_poller(*runtime_, std::move(parts));
  }
  bool wait_polls(int n) {
    return wait_until([&] { return polls_.load() >= n; }, kLimit);
  }
  // One more poll, started by a permit.
  void step() {
    const int n = polls_.load();
    wake_.notify();
    ASSERT_TRUE(wait_polls(n + 1));
  }
  desktop::TrayStatus tray() const { return board_.tray(); }
  void TearDown() override {
    // A poll held at the gate must end before the runtime can.
    services_.open_gate();
    runtime_.reset();
  }

  CallLog log_;
  RecordingServices services_{log_};
  desktop::StatusBoard board_;
  FakeWindow window_;
  RecordingEventSink events_;
  Wakeup wake_;
  std::atomic<int> polls_{0};
  std::atomic<int> refreshes_{0};
  // Last, so it goes first: its tasks use everything above.
  std::unique_ptr<desktop::DesktopRuntime> runtime_;
};

TEST_F(StatusPoller, BeforeTheFirstPollNothingIsKnown) {
  services_.set_status(running_status());
  services_.close_gate();
  start();
  ASSERT_TRUE(wait_until([&] { return services_.status_requests() == 1; }, kLimit));
  EXPECT_EQ(board_.snapshot(), std::nullopt);
  EXPECT_EQ(tray().kind, StatusKind::kConnecting);
  EXPECT_EQ(tray().sessions, std::nullopt);
  EXPECT_EQ(board_.preview_port(), 0);
  EXPECT_EQ(events_.count(), 0u);
  services_.open_gate();
  ASSERT_TRUE(wait_polls(1));
  EXPECT_EQ(tray().kind, StatusKind::kRunning);
}

TEST_F(StatusPoller, AFailingStatusIsSentOnceWhileItStays) {
  start();  // no status set: the daemon does not answer
  ASSERT_TRUE(wait_polls(1));
  step();
  window_.set(kHidden);
  step();
  step();
  const std::string failure =
      R"({"error":"This computer's background service is not responding right now.","kind":"offline","ok":false})";
  EXPECT_EQ(events_.payloads(), std::vector<std::string>{failure});
  EXPECT_EQ(board_.snapshot(), failure);
  EXPECT_EQ(tray().kind, StatusKind::kStopped);
  EXPECT_EQ(tray().sessions, std::nullopt);
  EXPECT_EQ(board_.preview_port(), 0);
  EXPECT_EQ(services_.attention_requests(), 0);
}

TEST_F(StatusPoller, HiddenOnlyTheUptimeChangingSendsNothing) {
  services_.set_status(running_status());
  services_.advance_uptime_by(2000);
  window_.set(kHidden);
  start();
  ASSERT_TRUE(wait_polls(1));
  step();
  step();
  EXPECT_EQ(events_.count(), 1u);
  // The board has the latest uptime all the same.
  EXPECT_NE(board_.snapshot()->find("\"uptimeMs\":7000"), std::string::npos) << *board_.snapshot();

  auto more = running_status();
  more.sessions = 3;
  more.uptime_ms = 9000;
  services_.set_status(more);
  step();
  step();
  auto sent = events_.payloads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find("\"sessions\":3"), std::string::npos) << sent[1];
}

TEST_F(StatusPoller, ShownEveryPollOfARunningDaemonIsSent) {
  services_.set_status(running_status());
  services_.advance_uptime_by(2000);
  start();
  ASSERT_TRUE(wait_polls(1));
  step();
  step();
  step();
  EXPECT_EQ(events_.count(), 4u);
  // A failed visibility or minimised query counts as shown; a missing
  // window does not.
  window_.set({true, std::nullopt, std::nullopt});
  step();
  EXPECT_EQ(events_.count(), 5u);
  window_.set({false, std::nullopt, std::nullopt});
  step();
  EXPECT_EQ(events_.count(), 5u);
}

TEST_F(StatusPoller, EveryPollStoresTheSnapshotAndRefreshesTheTrayOnce) {
  auto status = running_status();
  status.keep_awake = Json{{"mode", "activity"}, {"active", true}};
  status.devices_rev = 17;
  services_.set_status(status);
  start();
  ASSERT_TRUE(wait_polls(1));
  EXPECT_EQ(refreshes_.load(), 1);
  step();
  step();
  EXPECT_EQ(refreshes_.load(), 3);
  EXPECT_EQ(window_.queries(), 3);
  EXPECT_EQ(board_.snapshot(),
            R"({"ok":true,"status":{"adminLoopback":true,"bind":"0.0.0.0","devices":1,"devicesRev":17,)"
            R"("keepAwake":{"active":true,"mode":"activity"},"permsOk":true,"pid":4242,"port":38787,)"
            R"("previewPort":8080,"previewTunnel":"https://p.example","running":true,"sessions":2,"tls":false,)"
            R"("tunnel":"off","tunnelDetected":false,"uptimeMs":1000,"version":"1.2.3"}})");
  // Shown, but nothing changed: one event only.
  EXPECT_EQ(events_.count(), 1u);
}

TEST_F(StatusPoller, AttentionTurnsTheKindAndNamesTheWaitingSessions) {
  services_.set_status(running_status());
  services_.set_attention(Json::parse(
      R"({"attention":[{"sessionId":"s1"},{"sessionId":"s1","prompt":"y/n"},{"sessionId":5},"s2",null,{"id":"s3"},{"sessionId":"s4"}]})"));
  start();
  ASSERT_TRUE(wait_polls(1));
  EXPECT_EQ(tray().kind, StatusKind::kAttention);
  EXPECT_EQ(tray().attention_session_ids, (std::vector<std::string>{"s1", "s1", "s4"}));
  EXPECT_EQ(tray().sessions, 2u);
  EXPECT_EQ(tray().devices, 1u);

  // Nothing waits: running, an empty list.
  for (const char* reply : {R"({"attention":[]})", "{}", R"({"attention":{"sessionId":"s1"}})", "[1]"}) {
    services_.set_attention(Json::parse(reply));
    step();
    EXPECT_EQ(tray().kind, StatusKind::kRunning) << reply;
    EXPECT_TRUE(tray().attention_session_ids.empty()) << reply;
  }
  // A failed request leaves the list empty too.
  AdminCallError e;
  e.kind = "http";
  e.message = "unauthorized";
  e.status = 401;
  services_.set_attention(fail(e));
  step();
  EXPECT_EQ(tray().kind, StatusKind::kRunning);
}

TEST_F(StatusPoller, AStoppedDaemonIsNotAskedWhoWaits) {
  auto status = running_status();
  status.running = false;
  services_.set_status(status);
  services_.set_attention(Json::parse(R"({"attention":[{"sessionId":"s1"}]})"));
  start();
  ASSERT_TRUE(wait_polls(1));
  EXPECT_EQ(tray().kind, StatusKind::kStopped);
  EXPECT_TRUE(tray().attention_session_ids.empty());
  EXPECT_EQ(services_.attention_requests(), 0);
  // Its counts are kept, and the page gets the success form.
  EXPECT_EQ(tray().sessions, 2u);
  EXPECT_EQ(tray().devices, 1u);
  EXPECT_NE(board_.snapshot()->find(R"("ok":true)"), std::string::npos);
}

TEST_F(StatusPoller, ThePreviewPortFollowsEachPoll) {
  services_.set_status(running_status());
  start();
  ASSERT_TRUE(wait_polls(1));
  EXPECT_EQ(board_.preview_port(), 8080);
  auto without = running_status();
  without.preview_port.reset();
  services_.set_status(without);
  step();
  EXPECT_EQ(board_.preview_port(), 0);
  services_.set_status(running_status());
  step();
  EXPECT_EQ(board_.preview_port(), 8080);
  AdminCallError e;
  e.kind = "internal";
  e.message = std::string(desktop::kAdminInternalMessage);
  services_.set_status(fail(e));
  step();
  EXPECT_EQ(board_.preview_port(), 0);
  EXPECT_EQ(tray().kind, StatusKind::kStopped);
}

TEST_F(StatusPoller, APermitDuringTheLongSleepPollsAtOnce) {
  window_.set(kHidden);
  start({kNever, 6000ms, 1800ms});
  ASSERT_TRUE(wait_polls(1));
  // The poller is asleep, or about to be: either way the permit ends it.
  const auto given = std::chrono::steady_clock::now();
  wake_.notify();
  ASSERT_TRUE(wait_until([&] { return services_.status_requests() == 2; }, kLimit));
  const auto took = std::chrono::steady_clock::now() - given;
  // Well inside the 6-second sleep (a busy machine gets its margin).
  EXPECT_LT(took, 1000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_TRUE(wait_polls(2));
}

TEST_F(StatusPoller, APermitDuringAPollEndsTheNextSleepAndTwoCountAsOne) {
  services_.set_status(running_status());
  start();
  ASSERT_TRUE(wait_polls(1));
  services_.close_gate();
  wake_.notify();
  ASSERT_TRUE(wait_until([&] { return services_.status_requests() == 2; }, kLimit));
  // The second poll is under way: two permits now.
  wake_.notify();
  wake_.notify();
  services_.open_gate();
  ASSERT_TRUE(wait_polls(3));
  // One permit was kept, and it is used up: no fourth poll comes.
  EXPECT_FALSE(wait_until([&] { return polls_.load() > 3; }, 500ms));
  EXPECT_EQ(services_.status_requests(), 3);
}

TEST_F(StatusPoller, TheIntervalFollowsTheWindow) {
  // Shown: the short interval keeps polls coming.
  window_.set(kShown);
  start({20ms, kNever, 1800ms});
  EXPECT_TRUE(wait_polls(5));
  // Hidden: the long one holds them. The first poll that asks after the
  // change sees it.
  window_.set(kHidden);
  const int asked = window_.queries();
  ASSERT_TRUE(wait_until([&] { return window_.queries() > asked; }, kLimit));
  ASSERT_TRUE(wait_until([&] { return polls_.load() == window_.queries(); }, kLimit));
  const int settled = polls_.load();
  EXPECT_FALSE(wait_until([&] { return polls_.load() > settled; }, 500ms));
}

TEST_F(StatusPoller, TheHiddenIntervalAppliesWhileTheWindowIsNotShown) {
  window_.set({true, true, true});  // minimised
  start({kNever, 20ms, 1800ms});
  EXPECT_TRUE(wait_polls(5));
}

TEST(StatusSnapshot, AbsentMembersAreNullExceptTheTwoLeftOut) {
  AdminStatus s;
  s.running = true;
  s.version = "0.1.0";
  EXPECT_EQ(json::dump(desktop::success_snapshot(s)),
            R"({"ok":true,"status":{"adminLoopback":null,"bind":null,"devices":null,"permsOk":null,"pid":null,)"
            R"("port":null,"previewPort":null,"previewTunnel":null,"running":true,"sessions":null,"tls":null,)"
            R"("tunnel":null,"tunnelDetected":null,"uptimeMs":null,"version":"0.1.0"}})");
  AdminCallError e;
  e.kind = "http";
  e.message = "unauthorized";
  e.detail = "HTTP 401";
  e.status = 401;
  e.code = "x";
  EXPECT_EQ(json::dump(desktop::failure_snapshot(e)), R"({"error":"unauthorized","kind":"http","ok":false})");
}

TEST(StatusSnapshot, TheChangeTest) {
  const Json a = Json::parse(R"({"ok":true,"status":{"running":true,"uptimeMs":1000,"sessions":1}})");
  const Json later = Json::parse(R"({"ok":true,"status":{"running":true,"uptimeMs":3000,"sessions":1}})");
  const Json other = Json::parse(R"({"ok":true,"status":{"running":true,"uptimeMs":3000,"sessions":2}})");
  const Json fractional = Json::parse(R"({"ok":true,"status":{"running":true,"uptimeMs":1000,"sessions":1.0}})");
  EXPECT_TRUE(desktop::snapshot_changed(std::nullopt, a, false));
  EXPECT_TRUE(desktop::snapshot_changed(a, later, true));
  EXPECT_FALSE(desktop::snapshot_changed(a, later, false));
  EXPECT_TRUE(desktop::snapshot_changed(a, other, false));
  EXPECT_FALSE(desktop::snapshot_changed(a, a, true));
  // 1 and 1.0 differ.
  EXPECT_TRUE(desktop::snapshot_changed(a, fractional, true));
  const Json failed = Json::parse(R"({"error":"x","kind":"offline","ok":false})");
  EXPECT_TRUE(desktop::snapshot_changed(a, failed, false));
  EXPECT_FALSE(desktop::snapshot_changed(failed, failed, false));
}

TEST(StatusSnapshot, TheKindsHaveTheirNames) {
  EXPECT_EQ(desktop::status_kind_name(StatusKind::kRunning), "running");
  EXPECT_EQ(desktop::status_kind_name(StatusKind::kAttention), "attention");
  EXPECT_EQ(desktop::status_kind_name(StatusKind::kStopped), "stopped");
  EXPECT_EQ(desktop::status_kind_name(StatusKind::kConnecting), "connecting");
  EXPECT_EQ(static_cast<int>(StatusKind::kConnecting), 3);
}

// The real intervals: 2 s while the window is shown, 6 s while it is not,
// counted from the end of a poll.
TEST(StatusPollerSlow, TheRealIntervals) {
  CallLog log;
  RecordingServices services(log);
  desktop::StatusBoard board;
  FakeWindow window;
  RecordingEventSink events;
  Wakeup wake;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> ends;
  desktop::PollerParts parts;
  parts.services = &services;
  parts.board = &board;
  parts.window = &window;
  parts.events = &events;
  parts.wake = &wake;
  parts.polled = [&] {
    std::lock_guard lock(mu);
    ends.push_back(std::chrono::steady_clock::now());
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return ends.size();
  };
  auto runtime = std::make_unique<desktop::DesktopRuntime>();
  desktop::start_status_poller(*runtime, std::move(parts));
  ASSERT_TRUE(wait_until([&] { return count() >= 2; }, kLimit));
  window.set(kHidden);
  ASSERT_TRUE(wait_until([&] { return count() >= 4; }, kLimit));
  runtime.reset();
  // Poll 1 ends, 2 s shown; poll 2 ends (the window now hidden or not yet:
  // the sleep after it is 2 or 6 s); poll 3 ends hidden, 6 s.
  const auto shown_gap = ends[1] - ends[0];
  const auto hidden_gap = ends[3] - ends[2];
  EXPECT_GE(shown_gap, 2000ms);
  EXPECT_LT(shown_gap, 5000ms);
  EXPECT_GE(hidden_gap, 6000ms);
  EXPECT_LT(hidden_gap, 12000ms);
}

}  // namespace
}  // namespace quarlo::test
