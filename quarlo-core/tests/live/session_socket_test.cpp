// The session socket: its subprotocol choice and size rules as tables, and
// the whole upgrade and loop on an in-process daemon router and listener,
// driven by an independent Python client (tests/e2e/ws_client.py). The
// output hub is the real one; in its pseudo-terminal a shell stands in for
// the embedded attach client, so typing, output and resizes are real.
#include "live/session_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "server/app_state.h"
#include "auth/device_store.h"
#include "server/http_server.h"
#include "live/hub.h"
#include "daemon/server.h"
#include "support/audit_entries.h"
#include "support/device_key.h"
#include "support/live_hubs.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

// ---- tables ----

TEST(SocketSubprotocol, TheFirstBearerPieceDecidesElseExactlySigV1) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> chosen;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"sig.v1", "sig.v1", std::nullopt},
      {"chat , sig.v1 ", "sig.v1", std::nullopt},
      {"SIG.V1", std::nullopt, std::nullopt},
      {"sig.v2", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {",,", std::nullopt, std::nullopt},
      {"bearer.abc", "bearer.abc", "abc"},
      {"sig.v1, bearer.abc", "bearer.abc", "abc"},
      {"bearer.wrong, bearer.right", "bearer.wrong", "wrong"},
      {"bearer., sig.v1", "bearer.", ""},
      {"Bearer.abc, sig.v1", "sig.v1", std::nullopt},
      {"sig.v1\x01", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = choose_socket_subprotocol(c.header);
    const std::string label(c.header.value_or("(none)"));
    ASSERT_EQ(got.has_value(), c.chosen.has_value()) << label;
    if (!got) continue;
    EXPECT_EQ(got->chosen, *c.chosen) << label;
    EXPECT_EQ(got->bearer_token, c.token) << label;
  }
}

TEST(AttachSize, BothIntegersWithinTwoToAThousand) {
  using J = json::Json;
  struct Case {
    std::optional<J> cols, rows;
    bool valid;
  };
  const std::vector<Case> cases = {
      {J(80), J(24), true},       {J(2), J(1000), true},     {J(1), J(24), false},
      {J(1001), J(24), false},    {J(80.5), J(24), false},   {J("80"), J(24), false},
      {J(-80), J(24), false},     {std::nullopt, J(24), false}, {J(80), std::nullopt, false},
      {J(70000u), J(24), false},  {J(nullptr), J(24), false}, {J(true), J(24), false},
  };
  for (const auto& c : cases) {
    auto s = attach_size(c.cols, c.rows);
    EXPECT_EQ(s.valid, c.valid) << (c.cols ? c.cols->dump() : "-") << " "
                                << (c.rows ? c.rows->dump() : "-");
  }
  auto s = attach_size(J(100), J(30));
  EXPECT_EQ(s.cols, 100);
  EXPECT_EQ(s.rows, 30);
}

TEST(TerminalViews, RemovingAViewWithADeviceSaysSo) {
  TerminalViews v;
  v.put(1, {std::string("phone"), "s1"});
  v.put(2, {std::nullopt, "s1"});
  v.put(1, {std::string("phone"), "s2"});  // a later attach replaces it
  EXPECT_EQ(v.watching_devices(), 1u);
  EXPECT_EQ(v.find(1)->session_id, "s2");
  EXPECT_FALSE(v.remove(2));
  EXPECT_TRUE(v.remove(1));
  EXPECT_FALSE(v.remove(1));
  EXPECT_EQ(v.watching_devices(), 0u);
}

// ---- the socket on a listener ----

// Session management for the hub: the "attach client" is a shell, and the
// "host" takes every size the pin connection asks for.
class ShellSessions : public HubSessionOps {
 public:
  Result<HubCommand, SessionEngineError> embedded_attach_command(std::string_view) override {
    return HubCommand{{"/bin/sh"},
                      {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"PS1", "$ "},
                       {"HOME", "/"}},
                      std::nullopt};
  }
  Result<bool, SessionEngineError> session_alive(std::string_view) override { return true; }
  std::pair<bool, std::uint64_t> latest_other_input(std::string_view,
                                                    std::optional<pid_t>) override {
    return {false, 0};
  }
  std::optional<std::string> live_session_agent(std::string_view) override {
    return std::nullopt;
  }
  std::optional<TermSize> session_size(std::string_view) override {
    std::lock_guard lock(mu_);
    return size_;
  }
  std::optional<protocol::Welcome> fetch_welcome(std::string_view id) override {
    std::lock_guard lock(mu_);
    protocol::Welcome w;
    w.id = std::string(id);
    w.size = size_;
    return w;
  }
  // Taking the size pin waits while pins are held (a host slow to answer),
  // but never past a bound, so no test can hang on it.
  void pin_session_size(std::string_view) override {
    std::unique_lock lock(mu_);
    ++pins_asked_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [&] { return !hold_pins_; });
  }
  void resize_pinned_session(std::string_view, std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(mu_);
    size_ = TermSize{cols, rows};
  }
  void release_size_pin(std::string_view) override {}

  void hold_pins(bool hold) {
    std::lock_guard lock(mu_);
    hold_pins_ = hold;
    changed_.notify_all();
  }
  int pins_asked() {
    std::lock_guard lock(mu_);
    return pins_asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  TermSize size_{80, 24};
  bool hold_pins_ = false;
  int pins_asked_ = 0;
};

// Session "s1" admits every device; every other session refuses them all.
class OpenPins : public SessionDevicePins {
 public:
  bool session_refuses_all_devices(std::string_view id) const override { return id != "s1"; }
  bool device_admitted_by_pin(std::string_view id,
                              const std::optional<std::string>&) const override {
    return id == "s1";
  }
  bool device_passes_pin_cached(std::string_view id,
                                const std::optional<std::string>&) const override {
    return id == "s1";
  }
};

constexpr std::uint8_t kPhoneSeed = 7;
constexpr std::uint8_t kScopedSeed = 8;

DeviceRecord device(const std::string& id, std::uint8_t seed) {
  DeviceRecord r;
  r.id = id;
  r.createdAt = "2026-01-01T00:00:00Z";
  r.publicKey = test::DeviceKey(seed).public_text();
  return r;
}

class SessionSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceTable table;
    insert_device(table, "phone-1", device("phone-1", kPhoneSeed));
    auto scoped = device("phone-scoped", kScopedSeed);
    scoped.permissions.allowedSessions = std::vector<std::string>{"s2"};
    insert_device(table, "phone-scoped", scoped);
    state_ = std::make_shared<AppState>("admin-token", std::move(table));
    state_->attention = std::make_shared<AttentionStore>();
    live_ = std::make_shared<LiveSessions>(sessions_, state_->attention, watches_);
    state_->live_sessions = live_;
    state_->device_pins = std::make_shared<OpenPins>();
    auto bound = HttpServer::bind(build_router(state_), *PeerAddress::parse("127.0.0.1"), 0);
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    serving_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    // The hubs' shells run until ended; their threads must not outlive the test.
    if (live_) {
      EXPECT_TRUE(test::end_live_hubs(*live_));
    }
  }

  // Runs one scenario of the Python client; its output on failure.
  void client(const std::string& scenario, std::vector<std::string> extra = {},
              std::chrono::seconds timeout = 60s) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     test::source_dir() + "/tests/e2e/ws_client.py",
                                     scenario, "--port", std::to_string(server_->port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = test::run_process(argv, {}, "", timeout);
    EXPECT_EQ(r.status, 0) << r.out << r.err << (r.timed_out ? " (timed out)" : "");
  }

  test::TempHome home_;
  WatchRegistry watches_;
  std::shared_ptr<ShellSessions> sessions_ = std::make_shared<ShellSessions>();
  std::shared_ptr<AppState> state_;
  std::shared_ptr<LiveSessions> live_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

TEST_F(SessionSocketTest, SubprotocolsOfTheUpgrade) { client("subprotocols"); }

TEST_F(SessionSocketTest, ChallengeAuthAndPingBeforeAuth) {
  client("auth", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed)});
}

TEST_F(SessionSocketTest, AttachOutsideThePinOrTheAllowedSessionsIsAScopeError) {
  // Pinned out of "s2" (the pins admit only "s1") though the device lists it.
  client("scope", {"--device", "phone-scoped", "--seed", std::to_string(kScopedSeed), "--session",
                   "s2"});
  // Admitted by the pin of "s1" but not listed in the device's sessions.
  client("scope", {"--device", "phone-scoped", "--seed", std::to_string(kScopedSeed), "--session",
                   "s1"});
}

TEST_F(SessionSocketTest, AttachTypeResizeReplayAndDetach) {
  client("attach", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed), "--session", "s1"});
  // Closing the sockets detached both viewers and removed their views.
  auto hub = live_->lookup_session_entry("s1");
  ASSERT_TRUE(hub);
  EXPECT_TRUE(test::wait_until([&] { return hub_subscriber_count(*hub) == 0; }));
  EXPECT_TRUE(test::wait_until([&] { return state_->terminal_views.watching_devices() == 0; }));
}

// A host slow to take a viewer's size holds back none of the session's
// output: the viewer sees the session while the size pin is still asked for.
TEST_F(SessionSocketTest, OutputFlowsWhileTheHostTakesTheViewersSize) {
  sessions_->hold_pins(true);
  struct Release {
    ShellSessions& s;
    ~Release() { s.hold_pins(false); }
  } release{*sessions_};
  client("first_output",
         {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed), "--session", "s1"});
  EXPECT_TRUE(test::wait_until([&] { return sessions_->pins_asked() == 1; }))
      << sessions_->pins_asked() << " pins asked";
}

// `perms` follows only a device change that names the device; once its
// record is gone the connection ends with "device revoked".
TEST_F(SessionSocketTest, DeviceChangesSendPermsAndRevocationEndsTheConnection) {
  const std::string signal = home_.path() + "/got-perms";
  std::atomic<bool> done{false};
  std::thread changes([&] {
    {
      auto table = state_->auth.devices.lock();
      table->devices["phone-1"].permissions.role = Role::kView;
    }
    while (!done && !std::filesystem::exists(signal)) {
      state_->device_changes.send("someone-else");
      state_->device_changes.send("phone-1");
      std::this_thread::sleep_for(50ms);
    }
    state_->auth.devices.lock()->devices.erase("phone-1");
    while (!done) {
      state_->device_changes.send("phone-1");
      std::this_thread::sleep_for(50ms);
    }
  });
  client("perms", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed), "--signal", signal});
  done = true;
  changes.join();
}

// Pins answered from memory, as the daemon's cache does while it is fresh:
// typed input then takes the event loop's quick path.
class FreshPins : public OpenPins {
 public:
  std::optional<bool> device_passes_pin_if_fresh(std::string_view id,
                                                 const std::optional<std::string>&) const override {
    return id == "s1";
  }
};

class QuickInputSocketTest : public SessionSocketTest {
 protected:
  void SetUp() override {
    SessionSocketTest::SetUp();
    state_->device_pins = std::make_shared<FreshPins>();
  }
};

TEST_F(QuickInputSocketTest, AdmissionTypingAndTheAuditAsOnThePoolPath) {
  client("scope", {"--device", "phone-scoped", "--seed", std::to_string(kScopedSeed), "--session",
                   "s2"});
  client("scope", {"--device", "phone-scoped", "--seed", std::to_string(kScopedSeed), "--session",
                   "s1"});
  client("attach", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed), "--session", "s1"});
  client("type", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed), "--session", "s1",
                  "--then", "close"});
  // Every byte typed is in the audit: the attach scenario's four commands
  // (53 bytes, in bursts cut where one of its sockets closed), then the
  // type scenario's 3, written as its socket closed.
  std::vector<AuditEntry> typed;
  std::uint64_t bytes = 0;
  EXPECT_TRUE(test::wait_until([&] {
    typed = test::audit_entries_of(AuditKind::kStdin);
    bytes = 0;
    for (const auto& e : typed) bytes += e.detail.value("bytes", std::uint64_t{0});
    return bytes >= 56;
  }));
  EXPECT_EQ(bytes, 56u);
  ASSERT_FALSE(typed.empty());
  for (const auto& e : typed) EXPECT_EQ(e.session, "s1");
  EXPECT_EQ(typed.back().detail, (json::Json{{"bytes", 3}}));
}

// More than the hub's terminal takes at once: what does not fit waits for
// room off the event loop, and nothing is lost or reordered.
TEST_F(QuickInputSocketTest, APasteLargerThanTheTerminalArrivesWhole) {
  client("paste", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed), "--session", "s1",
                   "--out", home_.path() + "/pasted", "--bytes", "300000"});
}

// No retention task runs in this process, so only the connection's end can
// have written the burst.
TEST_F(SessionSocketTest, ClosingTheSocketWritesWhatItsDeviceTyped) {
  client("type", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed), "--session", "s1",
                  "--then", "close"});
  std::vector<AuditEntry> typed;
  EXPECT_TRUE(test::wait_until([&] {
    typed = test::audit_entries_of(AuditKind::kStdin);
    return !typed.empty();
  }));
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].actor, "phone-1");
  EXPECT_EQ(typed[0].role, "full");
  EXPECT_EQ(typed[0].session, "s1");
  EXPECT_EQ(typed[0].detail, (json::Json{{"bytes", 3}}));
}

TEST_F(SessionSocketTest, AFloodingSessionClosesANonReadingViewerWithOutputBacklog) {
  client("flood", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed), "--session", "s1"},
         180s);
}

// A viewer that stops reading but keeps pinging: once a send has been stuck
// for the liveness window the session's output stops queueing for it, and
// the connection ends with 1013 "output backlog" (the stuck send, not a
// full queue: the output is too small to fill it).
TEST_F(SessionSocketTest, AViewerThatStopsReadingButKeepsPingingIsLetGo) {
  const std::string reading = home_.path() + "/reading";
  std::atomic<bool> done{false}, attached{false}, dropped_while_stalled{false};
  std::thread watch([&] {
    while (!done) {
      if (auto hub = live_->lookup_session_entry("s1")) {
        const auto n = hub_subscriber_count(*hub);
        if (n > 0) attached = true;
        if (attached && n == 0 && !std::filesystem::exists(reading)) dropped_while_stalled = true;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  testing::internal::CaptureStderr();
  client("stalled_reader", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed),
                            "--session", "s1", "--pause", "30", "--signal", reading},
         150s);
  const std::string err = testing::internal::GetCapturedStderr();
  done = true;
  watch.join();
  EXPECT_TRUE(dropped_while_stalled) << "the viewer stayed subscribed while it did not read";
  EXPECT_NE(err.find("ws: closed a client that stopped reading its output"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("fell behind"), std::string::npos) << err;
}

// A viewer that never reads, though it pings: its output fits the kernel's
// buffers, so no send of the daemon ever gets stuck. Once the oldest of it
// has waited the liveness window the viewer is given up, within the window
// and the close's own wait of the moment its output began.
TEST_F(SessionSocketTest, AViewerThatNeverReadsIsGivenUpOnceItsOldestOutputWaitedTheWindow) {
  const std::string signal = home_.path() + "/given-up";
  std::atomic<bool> done{false};
  std::optional<std::chrono::steady_clock::time_point> typed, given_up;
  std::thread watch([&] {
    bool attached = false;
    while (!done && !given_up) {
      if (!typed && std::filesystem::exists(signal + ".typed")) typed = std::chrono::steady_clock::now();
      if (auto hub = live_->lookup_session_entry("s1")) {
        const auto n = hub_subscriber_count(*hub);
        if (n > 0) attached = true;
        if (attached && n == 0 && typed) {
          given_up = std::chrono::steady_clock::now();
          test::put_file(signal, "");
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  testing::internal::CaptureStderr();
  client("silent_reader", {"--device", "phone-1", "--seed", std::to_string(kPhoneSeed),
                           "--session", "s1", "--signal", signal},
         150s);
  const std::string err = testing::internal::GetCapturedStderr();
  done = true;
  watch.join();
  ASSERT_TRUE(typed && given_up) << "the viewer was never given up";
  const double waited = std::chrono::duration<double>(*given_up - *typed).count();
  std::printf("given up %.1f s after its output began\n", waited);
  const double window = kSocketPingPeriodMs / 1000.0;
  EXPECT_GE(waited, window - 1) << "given up before its output had waited the window";
  EXPECT_LE(waited, window + kSocketCloseWaitMs / 1000.0);
  EXPECT_NE(err.find("ws: closed a client that stopped reading its output"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("fell behind"), std::string::npos) << err;
}

}  // namespace
}  // namespace quarlo
