// The relay tunnel against a fake hub on loopback and the daemon's route
// table on a loopback port of its own.
#include "cloud/relay_tunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "foundation/relay_tunnel.h"
#include "lib/blocking_pool.h"
#include "lib/encoding.h"
#include "lib/fd.h"
#include "lib/json_record.h"
#include "support/alloc_probe.h"
#include "support/fake_relay_hub.h"
#include "support/in_process_daemon.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using test::FakeRelayHub;

constexpr auto kHello = R"({"caps":["stream"],"type":"hello"})";

// The tunnel's loop: one thread, as in the daemon.
class Loop {
 public:
  Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// What the tunnel told the rest of the daemon, in order.
struct Recorder {
  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> outages;
  std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> draws;
  bool draw_high = false;  // the generator gives the upper bound instead

  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu);
    return calls;
  }
  std::size_t count(const std::string& s) const {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), s));
  }
  std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> drawn() const {
    std::lock_guard lock(mu);
    return draws;
  }
};

RelayHooks recording_hooks(const std::shared_ptr<Recorder>& r, std::optional<std::string> hash) {
  RelayHooks h;
  h.link_outcome = [r](const std::string& url, bool ok) {
    r->add("link_outcome " + url + (ok ? " accepted" : " refused"));
  };
  h.clear_account_notices = [r] { r->add("clear_account_notices"); };
  h.note_version_too_old = [r](std::string_view via) { r->add("version_too_old " + std::string(via)); };
  h.note_account_suspended = [r](std::string_view via) {
    r->add("account_suspended " + std::string(via));
  };
  h.note_relay_machine_mismatch = [r] { r->add("machine_mismatch"); };
  h.record_relay_reconnect = [r](std::chrono::milliseconds d) {
    r->add("reconnect");
    std::lock_guard lock(r->mu);
    r->outages.push_back(d);
  };
  h.machine_hash = [hash] { return hash; };
  h.refuse_plaintext = [] { return true; };
  return h;
}

// Settings short enough for component tests.
RelayTunnelSettings quick() {
  RelayTunnelSettings s;
  s.connect_limit = 5s;
  s.ping_interval = 60s;
  s.silence_limit = 120s;
  s.backoff_first = 40ms;
  s.backoff_floor = 20ms;
  s.backoff_cap = 200ms;
  return s;
}

class RelayTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_tunnel_task_count = 0;
    relay_connection_count = 0;
    link_rejected = false;
  }
  void TearDown() override {
    if (handle_) {
      stop_.send(true);
      handle_->cancel();
      handle_->wait();
    }
  }

  // Starts a tunnel to `base` with the recorder's hooks.
  RelayTunnelHandle& start(const std::string& base, RelayTunnelSettings settings = quick(),
                           std::string token = "tunnel-token",
                           std::optional<std::string> hash = std::nullopt,
                           std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                           bool draw_low = true) {
    RelayTunnelInputs in;
    in.url = base;
    in.token = std::move(token);
    in.port = daemon_.port();
    in.connected = connected_;
    in.settings = settings;
    in.hooks = recording_hooks(rec_, std::move(hash));
    in.pool = &pool_;
    if (draw_low) {
      in.draw = [r = rec_](std::chrono::nanoseconds low, std::chrono::nanoseconds high) {
        std::lock_guard lock(r->mu);
        r->draws.emplace_back(low, high);
        return r->draw_high ? high : low;
      };
    }
    handle_.emplace(spawn_relay_tunnel(std::move(in), stop_.subscribe(), loop_.io(), tls));
    return *handle_;
  }

  // Starts a tunnel whose requests go to `port`, plain requests allowed.
  void start_to_target(const std::string& base, std::uint16_t port) {
    RelayTunnelInputs in;
    in.url = base;
    in.token = "tok";
    in.port = port;
    in.connected = connected_;
    in.settings = quick();
    in.hooks = recording_hooks(rec_, std::nullopt);
    in.hooks.refuse_plaintext = [] { return false; };
    in.pool = &pool_;
    handle_.emplace(spawn_relay_tunnel(std::move(in), stop_.subscribe(), loop_.io()));
  }

  // Greets like a hub that streams, then confirms the connection.
  static void confirm(FakeRelayHub::Connection& c, bool stream = true) {
    ASSERT_EQ(c.next_message(), kHello);
    if (stream) c.send_text(R"({"type":"hello_ack","caps":["stream"]})");
    c.send_text(R"({"type":"ready"})");
  }

  bool counts_back_to_zero() {
    return test::wait_until([] {
      return relay_tunnel_task_count.load() == 0 && relay_connection_count.load() == 0;
    }) && !connected_->load();
  }

  test::TempHome home_;
  test::InProcessDaemon daemon_;
  BlockingPool pool_;
  Loop loop_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::pair<ReachSender, ReachReceiver> channel_ = reach_channel();
  ReachSender& stop_ = channel_.first;
  std::optional<RelayTunnelHandle> handle_;
};

// ---- pure parts ----

TEST(RelayAddress, FromTheCloudBaseAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cloud.example.com/", "wss://cloud.example.com/api/relay/tunnel"},
      {"http://127.0.0.1:8123", "ws://127.0.0.1:8123/api/relay/tunnel"},
      {"cloud.example.com", "wss://cloud.example.com/api/relay/tunnel"},
      {"https://cloud.example.com///", "wss://cloud.example.com/api/relay/tunnel"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(relay_address(in), out) << in;
}

TEST(RelayAddress, EndpointParts) {
  auto a = relay_endpoint("wss://cloud.example.com/api/relay/tunnel");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->host, "cloud.example.com");
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->target, "/api/relay/tunnel");
  auto b = relay_endpoint("ws://127.0.0.1:8123/api/relay/tunnel");
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(b->tls);
  EXPECT_EQ(b->port, 8123);
  auto c = relay_endpoint("ws://h/api/relay/tunnel");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port, 80);
  for (const char* bad : {"wss://", "wss://a b/x", "ws://h:99999/x", "wss://u@h/x", "ftp://h/x"}) {
    EXPECT_FALSE(relay_endpoint(bad)) << bad;
  }
}

TEST(RelayAddress, BearerValueAndCompactDuration) {
  EXPECT_TRUE(bearer_header_valid("abc"));
  EXPECT_TRUE(bearer_header_valid("a\tb"));
  EXPECT_FALSE(bearer_header_valid("a\nb"));
  EXPECT_FALSE(bearer_header_valid("a\rb"));
  EXPECT_FALSE(bearer_header_valid(std::string("a\0b", 3)));
  EXPECT_FALSE(bearer_header_valid("a\x7f"));
  const std::pair<std::chrono::nanoseconds, const char*> durations[] = {
      {5s, "5s"}, {10s, "10s"}, {1500ms, "1.5s"}, {60s, "60s"}, {1250ms, "1.25s"}, {500ms, "0.5s"},
      {2001ms, "2.001s"}, {120s, "120s"}};
  for (const auto& [d, text] : durations) EXPECT_EQ(compact_duration(d), text);
}

// ---- the stop channel ----

TEST(ReachChannel, ValueVersionWaitAndClose) {
  auto [tx, rx] = reach_channel();
  EXPECT_FALSE(rx.read());
  EXPECT_FALSE(rx.changed());
  int woken = 0;
  auto id = rx.wait_changed([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  tx.send(false);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(rx.changed());
  EXPECT_FALSE(rx.read());
  EXPECT_FALSE(rx.changed());
  // A cancelled wait is never called.
  id = rx.wait_changed([&] { ++woken; });
  rx.cancel_wait(id);
  tx.send(true);
  EXPECT_EQ(woken, 1);
  // Already newer: called at once.
  rx.wait_changed([&] { ++woken; });
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(rx.read());
  // A second receiver sees the value; the sender gone reads as stop.
  auto other = tx.subscribe();
  tx.send(false);
  EXPECT_FALSE(other.read());
  other.wait_changed([&] { ++woken; });
  { auto gone = std::move(tx); }
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(other.read());
  EXPECT_TRUE(rx.read());
}

// ---- connecting ----

TEST_F(RelayTunnelTest, TokenWithALineFeedStopsBeforeAnyConnection) {
  FakeRelayHub hub;
  auto& h = start(hub.base_url(), quick(), "bad\ntoken");
  ASSERT_TRUE(h.wait_for(20s));
  EXPECT_EQ(h.result(), RelayEnd::Stopped);
  EXPECT_EQ(hub.accepted(), 0u);
  EXPECT_TRUE(counts_back_to_zero());
}

TEST_F(RelayTunnelTest, UpgradeCarriesTheTokenAndMachineHashThenHello) {
  const std::string hash(64, 'a');
  for (bool with_hash : {true, false}) {
    SCOPED_TRACE(with_hash);
    FakeRelayHub hub;
    auto& h = start(hub.base_url(), quick(), "tok\ten", with_hash ? std::optional(hash) : std::nullopt);
    auto c = hub.connection(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->next_message(), kHello);
    auto ups = hub.upgrades();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].target, "/api/relay/tunnel");
    EXPECT_EQ(ups[0].header("authorization"), "Bearer tok\ten");
    EXPECT_EQ(ups[0].header("x-machine-hash"), with_hash ? std::optional(hash) : std::nullopt);
    stop_.send(true);
    ASSERT_TRUE(h.wait_for(20s));
    EXPECT_EQ(h.result(), RelayEnd::Stopped);
    EXPECT_TRUE(c->wait_ended(20s));
    EXPECT_TRUE(counts_back_to_zero());
    stop_.send(false);
    handle_.reset();
  }
}

TEST_F(RelayTunnelTest, ReadyConfirmsTheConnectionOnce) {
  FakeRelayHub hub;
  link_rejected = true;
  start(hub.base_url());
  auto c = hub.connection(0);
  ASSERT_TRUE(c);
  confirm(*c);
  ASSERT_TRUE(test::wait_until([&] { return connected_->load(); }));
  ASSERT_TRUE(test::wait_until([&] { return rec_->count("link_outcome " + hub.base_url() + " accepted") == 1; }));
  EXPECT_EQ(relay_connection_count.load(), 1);
  EXPECT_EQ(relay_tunnel_task_count.load(), 1);
  EXPECT_FALSE(link_rejected.load());
  EXPECT_EQ(rec_->seen(), (std::vector<std::string>{
                              "clear_account_notices", "link_outcome " + hub.base_url() + " accepted"}));
  c->send_text(R"({"type":"ready"})");
  ASSERT_TRUE(test::wait_until([&] { return rec_->count("clear_account_notices") == 2; }));
  ASSERT_TRUE(test::wait_until([&] { return rec_->count("link_outcome " + hub.base_url() + " accepted") == 2; }));
  EXPECT_EQ(relay_connection_count.load(), 1);
}

// ---- frames through the tunnel ----

json::Json next_json(FakeRelayHub::Connection& c) {
  auto m = c.next_message();
  EXPECT_TRUE(m) << "no frame from the tunnel";
  return m ? json::Json::parse(*m) : json::Json();
}

TEST_F(RelayTunnelTest, RequestsThroughTheTunnel) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream);
    FakeRelayHub hub;
    start(hub.base_url());
    auto c = hub.connection(0);
    ASSERT_TRUE(c);
    confirm(*c, stream);
    c->send_text(R"({"type":"http_req","reqId":"h1","method":"GET","url":"/health"})");
    auto first = next_json(*c);
    if (stream) {
      EXPECT_EQ(first["type"], "http_res_start");
      EXPECT_EQ(first["reqId"], "h1");
      EXPECT_EQ(first["status"], 200);
      std::size_t chunks = 0;
      json::Json f;
      for (f = next_json(*c); f["type"] == "http_res_chunk"; f = next_json(*c)) ++chunks;
      EXPECT_GE(chunks, 1u);
      EXPECT_EQ(f["type"], "http_res_end");
    } else {
      EXPECT_EQ(first["type"], "http_res");
      EXPECT_EQ(first["status"], 200);
    }

    // Nonsense is dropped and the connection stays.
    c->send_text(R"({"type":"nonsense"})");
    testing::internal::CaptureStderr();
    c->send_text(R"({"type":"http_req","reqId":"s1","method":"GET","url":"/sessions"})");
    auto refused = next_json(*c);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused["type"], "http_res");
    EXPECT_EQ(refused["reqId"], "s1");
    EXPECT_EQ(refused["status"], 426);
    EXPECT_NE(refused.dump().find("e2e_required"), std::string::npos) << refused.dump();
    EXPECT_EQ(err, "relay: refused a plaintext http_req (relayPlaintext=refuse)\n");
    EXPECT_FALSE(c->ended());
    stop_.send(true);
    ASSERT_TRUE(handle_->wait_for(20s));
    handle_.reset();
    stop_.send(false);
  }
}

// ---- pings and silence ----

TEST_F(RelayTunnelTest, PingsOutAndPongsBack) {
  FakeRelayHub hub;
  auto s = quick();
  s.ping_interval = 200ms;
  start(hub.base_url(), s);
  auto c = hub.connection(0);
  ASSERT_TRUE(c);
  confirm(*c);
  EXPECT_TRUE(test::wait_until([&] { return c->pings() >= 3; }));
  c->send_ping("p");
  ASSERT_TRUE(test::wait_until([&] { return !c->pongs().empty(); }));
  EXPECT_EQ(c->pongs().front(), "p");
}

TEST_F(RelayTunnelTest, ASilentHubIsDroppedAndTheTunnelConnectsAgain) {
  FakeRelayHub hub;
  auto s = quick();
  s.ping_interval = 200ms;
  s.silence_limit = 600ms;
  start(hub.base_url(), s);
  auto c = hub.connection(0);
  ASSERT_TRUE(c);
  confirm(*c);
  ASSERT_TRUE(test::wait_until([&] { return connected_->load(); }));
  c->go_silent();
  ASSERT_TRUE(c->wait_ended(20s));
  EXPECT_GE(c->pings(), 2u);
  auto again = hub.connection(1);
  ASSERT_TRUE(again) << "the tunnel never gave up on the silent hub";
  EXPECT_EQ(again->next_message(), kHello);
  EXPECT_FALSE(connected_->load());
  EXPECT_EQ(relay_connection_count.load(), 0);
  EXPECT_EQ(relay_tunnel_task_count.load(), 1);
}

// The real settings: a hub that sends nothing (not even pongs) is dropped
// 60 s after the connection opened, although pings went out at 20 s and 40 s.
class RelayTunnelSlow : public RelayTunnelTest {};
TEST_F(RelayTunnelSlow, SilentHubDroppedAfterSixtySeconds) {
  FakeRelayHub hub;
  RelayTunnelSettings real;
  start(hub.base_url(), real);
  auto c = hub.connection(0);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->next_message(), kHello);
  c->go_silent();
  ASSERT_TRUE(c->wait_ended(90s));
  const auto lived = c->ended_at() - c->opened_at();
  std::printf("silent hub dropped after %.3f s\n", std::chrono::duration<double>(lived).count());
  EXPECT_GE(lived, 60s);
  EXPECT_GE(c->pings(), 2u);
}

// ---- close codes ----

TEST_F(RelayTunnelTest, CloseCodes) {
  const std::string refused_line =
      "relay: the hub rejected this computer's link (4401 invalid or revoked token) — not "
      "retrying; link this computer again\n";
  struct Case {
    std::optional<std::uint16_t> code;
    std::optional<RelayEnd> end;  // nothing: it reconnects
    std::vector<std::string> calls;  // after the ready's two
    std::string err;
    bool rejected = false;
  };
  const std::string url_marker = "<url>";
  const Case cases[] = {
      {4400, RelayEnd::LinkRefused, {"version_too_old relay_4400"}, ""},
      {4426, RelayEnd::LinkRefused, {"version_too_old relay_4426"}, ""},
      {4401, RelayEnd::LinkRefused, {"link_outcome <url> refused"}, refused_line, true},
      {4403, RelayEnd::LinkRefused, {"machine_mismatch", "link_outcome <url> refused"}, refused_line, true},
      {4423, RelayEnd::LinkRefused, {"account_suspended relay_4423"}, ""},
      {4429, std::nullopt, {}, "relay: hub rate-limited this link (4429), backing off up to 5s\n"},
      {1000, std::nullopt, {}, ""},
      {std::nullopt, std::nullopt, {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code ? std::to_string(*k.code) : "no code");
    rec_ = std::make_shared<Recorder>();
    link_rejected = false;
    FakeRelayHub hub;
    RelayTunnelSettings s = quick();
    s.backoff_first = 5s;
    s.backoff_floor = 500ms;
    s.backoff_cap = 60s;
    auto& h = start(hub.base_url(), s);
    auto c = hub.connection(0);
    ASSERT_TRUE(c);
    confirm(*c);
    ASSERT_TRUE(test::wait_until([&] { return connected_->load(); }));
    testing::internal::CaptureStderr();
    c->close(k.code);
    if (k.end) {
      ASSERT_TRUE(h.wait_for(20s));
      EXPECT_EQ(h.result(), k.end);
    } else {
      ASSERT_TRUE(hub.connection(1)) << "no reconnection";
      auto draws = rec_->drawn();
      ASSERT_EQ(draws.size(), 1u);
      EXPECT_EQ(draws[0].first, 500ms);
      EXPECT_EQ(draws[0].second, 5s);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, k.err);
    std::vector<std::string> expected = {"clear_account_notices",
                                         "link_outcome " + hub.base_url() + " accepted"};
    for (auto call : k.calls) {
      if (auto at = call.find(url_marker); at != std::string::npos) call.replace(at, url_marker.size(), hub.base_url());
      expected.push_back(call);
    }
    EXPECT_EQ(rec_->seen(), expected);
    EXPECT_EQ(link_rejected.load(), k.rejected);
    if (k.end) {
      EXPECT_TRUE(counts_back_to_zero());
      EXPECT_EQ(hub.accepted(), 1u) << "a refused link was tried again";
    }
    stop_.send(true);
    ASSERT_TRUE(h.wait_for(20s));
    EXPECT_TRUE(counts_back_to_zero());
    handle_.reset();
    stop_.send(false);
  }
}

// ---- back-off ----

TEST_F(RelayTunnelTest, BackOffDoublesToItsCapAndReadyResetsIt) {
  FakeRelayHub::Options refuse;
  refuse.refuse_status = 503;
  FakeRelayHub refusing(refuse);
  RelayTunnelSettings s = quick();
  s.backoff_first = 5s;
  s.backoff_floor = 500ms;
  s.backoff_cap = 60s;
  auto& h = start(refusing.base_url(), s);
  ASSERT_TRUE(test::wait_until([&] { return rec_->drawn().size() >= 6; }, 30s));
  stop_.send(true);
  ASSERT_TRUE(h.wait_for(20s));
  EXPECT_EQ(h.result(), RelayEnd::Stopped);
  auto draws = rec_->drawn();
  const std::chrono::nanoseconds highs[] = {5s, 10s, 20s, 40s, 60s, 60s};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(draws[i].first, 500ms) << i;
    EXPECT_EQ(draws[i].second, highs[i]) << i;
  }
  handle_.reset();
  stop_.send(false);

  // A hub that accepts but never confirms does not reset the sequence; a
  // ready does.
  rec_ = std::make_shared<Recorder>();
  FakeRelayHub hub;
  start(hub.base_url(), s);
  for (std::size_t i = 0; i < 2; ++i) {
    auto c = hub.connection(i);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->next_message(), kHello);
    c->close(1000);
  }
  auto c = hub.connection(2);
  ASSERT_TRUE(c);
  confirm(*c);
  ASSERT_TRUE(test::wait_until([&] { return connected_->load(); }));
  c->close(1000);
  ASSERT_TRUE(hub.connection(3));
  auto d = rec_->drawn();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].second, 5s);
  EXPECT_EQ(d[1].second, 10s);
  EXPECT_EQ(d[2].second, 5s);
}

TEST_F(RelayTunnelTest, AnOutageIsRecordedOnceAtTheNextReady) {
  FakeRelayHub hub;
  RelayTunnelSettings s = quick();
  s.backoff_first = 300ms;
  s.backoff_floor = 300ms;
  s.backoff_cap = 5s;
  start(hub.base_url(), s);
  auto c = hub.connection(0);
  ASSERT_TRUE(c);
  confirm(*c);
  ASSERT_TRUE(test::wait_until([&] { return connected_->load(); }));
  EXPECT_EQ(rec_->count("reconnect"), 0u);
  // Dropped, then two attempts that never confirm, then confirmed again.
  c->drop();
  for (std::size_t i = 1; i < 3; ++i) {
    auto f = hub.connection(i);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->next_message(), kHello);
    f->close(1000);
  }
  auto again = hub.connection(3);
  ASSERT_TRUE(again);
  confirm(*again);
  ASSERT_TRUE(test::wait_until([&] { return rec_->count("reconnect") == 1; }));
  std::vector<std::chrono::milliseconds> outages;
  {
    std::lock_guard lock(rec_->mu);
    outages = rec_->outages;
  }
  ASSERT_EQ(outages.size(), 1u);
  // Three back-off waits of 300 ms (the generator gives the lower bound)
  // lie inside the outage.
  EXPECT_GE(outages[0], 900ms);
  auto d = rec_->drawn();
  ASSERT_EQ(d.size(), 2u);  // the first wait is 300 ms flat, then 300..600 and 300..1200
  EXPECT_EQ(d[0].second, 600ms);
  EXPECT_EQ(d[1].second, 1200ms);
}

// ---- connect limit, stop and cancel ----

TEST_F(RelayTunnelTest, AHeldUpgradeIsGivenUpAtTheConnectLimit) {
  FakeRelayHub::Options hold;
  hold.hold_upgrade = true;
  FakeRelayHub hub(hold);
  auto s = quick();
  s.connect_limit = 300ms;
  start(hub.base_url(), s);
  ASSERT_TRUE(test::wait_until([&] { return hub.held_dropped() >= 1; }));
  EXPECT_TRUE(hub.wait_accepted(2, 20s)) << "not tried again";
  EXPECT_GE(rec_->drawn().size(), 1u);
}

TEST_F(RelayTunnelTest, StopDuringBackOffAndWhileConnected) {
  {
    FakeRelayHub::Options refuse;
    refuse.refuse_status = 503;
    FakeRelayHub hub(refuse);
    auto s = quick();
    s.backoff_first = 60s;
    s.backoff_floor = 500ms;
    rec_->draw_high = true;
    auto& h = start(hub.base_url(), s);
    // The 60 s wait has begun once its delay was drawn.
    ASSERT_TRUE(test::wait_until([&] { return rec_->drawn().size() == 1; }));
    EXPECT_EQ(relay_tunnel_task_count.load(), 1);
    stop_.send(true);
    ASSERT_TRUE(h.wait_for(20s));
    EXPECT_EQ(h.result(), RelayEnd::Stopped);
    EXPECT_EQ(hub.accepted(), 1u);
    EXPECT_TRUE(counts_back_to_zero());
    handle_.reset();
    stop_.send(false);
  }
  {
    FakeRelayHub hub;
    auto& h = start(hub.base_url());
    auto c = hub.connection(0);
    ASSERT_TRUE(c);
    confirm(*c);
    ASSERT_TRUE(test::wait_until([&] { return connected_->load(); }));
    stop_.send(true);
    ASSERT_TRUE(h.wait_for(20s));
    EXPECT_EQ(h.result(), RelayEnd::Stopped);
    EXPECT_TRUE(c->wait_ended(20s));
    EXPECT_TRUE(counts_back_to_zero());
    EXPECT_EQ(hub.accepted(), 1u);
  }
}

TEST_F(RelayTunnelTest, CancelWhileTheUpgradeIsHeld) {
  FakeRelayHub::Options hold;
  hold.hold_upgrade = true;
  FakeRelayHub hub(hold);
  auto& h = start(hub.base_url());
  ASSERT_TRUE(test::wait_until([&] { return hub.upgrades().size() == 1; }));
  EXPECT_EQ(relay_tunnel_task_count.load(), 1);
  h.cancel();
  ASSERT_TRUE(h.wait_for(20s));
  EXPECT_EQ(h.result(), std::nullopt);
  EXPECT_TRUE(counts_back_to_zero());
  EXPECT_TRUE(test::wait_until([&] { return hub.held_dropped() == 1; }));
}

// ---- TLS ----

TEST_F(RelayTunnelTest, TlsVerifiesTheHub) {
  test::TestPki pki;
  {
    FakeRelayHub::Options o;
    o.tls = pki.server_context({"127.0.0.1", "localhost"});
    FakeRelayHub hub(o);
    start(hub.base_url(), quick(), "tok", std::nullopt, pki.client_context());
    auto c = hub.connection(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->next_message(), kHello);
    EXPECT_EQ(hub.upgrades().at(0).header("authorization"), "Bearer tok");
    stop_.send(true);
    ASSERT_TRUE(handle_->wait_for(20s));
    handle_.reset();
    stop_.send(false);
  }
  struct Refused {
    const char* why;
    std::vector<std::string> names;
    bool trust_test_ca;
  };
  for (const auto& r : {Refused{"wrong name", {"wrong.test"}, true},
                        Refused{"untrusted", {"127.0.0.1"}, false}}) {
    SCOPED_TRACE(r.why);
    rec_ = std::make_shared<Recorder>();
    FakeRelayHub::Options o;
    o.tls = pki.server_context(r.names);
    FakeRelayHub hub(o);
    start(hub.base_url(), quick(), "tok", std::nullopt,
          r.trust_test_ca ? pki.client_context() : nullptr);
    ASSERT_TRUE(hub.wait_accepted(3, 20s)) << "the tunnel stopped trying";
    EXPECT_TRUE(hub.upgrades().empty()) << "the upgrade went out over an unverified connection";
    EXPECT_EQ(hub.connection_count(), 0u);
    EXPECT_GE(rec_->drawn().size(), 2u);
    stop_.send(true);
    ASSERT_TRUE(handle_->wait_for(20s));
    handle_.reset();
    stop_.send(false);
  }
}

// ---- ending while answers wait ----

// A listening socket on 127.0.0.1 at a port of the system's choosing.
UniqueFd loopback_listener(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen");
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback target that answers its first request with an endless body.
class EndlessTarget {
 public:
  EndlessTarget() {
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this] {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      client_ = c.get();
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      (void)::send(c.get(), head.data(), head.size(), MSG_NOSIGNAL);
      ::fcntl(c.get(), F_SETFL, ::fcntl(c.get(), F_GETFL) | O_NONBLOCK);
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      std::size_t at = 0;
      for (;;) {
        ssize_t n = ::send(c.get(), chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
          at = (at + static_cast<std::size_t>(n)) % chunk.size();
          continue;
        }
        if (n < 0 && errno != EAGAIN) return;
        // Nobody downstream takes more: every buffer on the way is full.
        stalled_ = true;
        pollfd p{c.get(), POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 || (p.revents & (POLLERR | POLLHUP))) return;
      }
    });
  }
  bool stalled() const { return stalled_; }
  ~EndlessTarget() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::atomic<int> client_{-1};
  std::atomic<bool> stalled_{false};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Stopped while the hub reads nothing and an answer's task waits for room on
// the full outgoing queue: the task still ends, with its counts right, and
// the loop runs on after it.
TEST_F(RelayTunnelTest, EndingWhileAnAnswerWaitsForRoom) {
  EndlessTarget target;
  FakeRelayHub hub;
  start_to_target(hub.base_url(), target.port());
  auto c = hub.connection(0);
  ASSERT_TRUE(c);
  confirm(*c);
  c->send_text(R"({"type":"http_req","reqId":"big","method":"GET","url":"/anything"})");
  ASSERT_TRUE(c->next_message());  // the answer has started
  c->go_silent();
  ASSERT_TRUE(test::wait_until([&] { return target.stalled(); }, 60s));
  stop_.send(true);
  ASSERT_TRUE(handle_->wait_for(20s));
  EXPECT_EQ(handle_->result(), RelayEnd::Stopped);
  EXPECT_TRUE(counts_back_to_zero());
  // The loop runs on past the end, where a stale stop would strike.
  std::promise<void> ran;
  boost::asio::post(loop_.io(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

// ---- large answers ----

// A loopback target that answers every request, one per connection, with
// the same octet-stream body.
class FixedBodyTarget {
 public:
  explicit FixedBodyTarget(std::string body) : body_(std::move(body)) {
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        for (std::size_t at = 0; at < answer.size();) {
          const ssize_t n = ::send(c.get(), answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      }
    });
  }
  ~FixedBodyTarget() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string body_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// An answer larger than the tunnel's write buffer goes out in several
// WebSocket frames: the hub still reads one message, the very text of the
// whole answer.
TEST_F(RelayTunnelTest, ALargeAnswerArrivesAsOneWholeMessage) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{196'608},
                           std::size_t{(1u << 20) + 1}, std::size_t{(3u << 20) + 2}}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    FixedBodyTarget target(body);
    FakeRelayHub hub;
    start_to_target(hub.base_url(), target.port());
    auto c = hub.connection(0);
    ASSERT_TRUE(c);
    confirm(*c, false);
    for (const char* id : {"a", "b"}) {
      c->send_text(std::string(R"({"type":"http_req","reqId":")") + id +
                   R"(","method":"GET","url":"/file"})");
      const std::string expected =
          std::string(R"({"type":"http_res","reqId":")") + id +
          R"(","status":200,"headers":{"content-length":")" + std::to_string(size) +
          R"(","content-type":"application/octet-stream"},"body":")" +
          base64_encode(body.data(), body.size()) + R"(","isBase64":true})";
      auto got = c->next_message(60s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), expected.size());
      EXPECT_TRUE(*got == expected) << got->substr(0, 200);
    }
    stop_.send(true);
    ASSERT_TRUE(handle_->wait_for(20s));
    handle_.reset();
    stop_.send(false);
  }
}

// ---- size bound ----

TEST_F(RelayTunnelTest, AnOversizedMessageEndsTheConnection) {
  FakeRelayHub hub;
  start(hub.base_url());
  auto c = hub.connection(0);
  ASSERT_TRUE(c);
  confirm(*c);
  ASSERT_TRUE(test::wait_until([&] { return connected_->load(); }));
  std::size_t largest = 0;
  {
    test::AllocProbe probe;
    c->send_large_text(49u << 20, 1u << 20);
    ASSERT_TRUE(c->wait_ended(60s));
    largest = probe.largest();
  }
  EXPECT_LT(largest, (48u << 20) + (1u << 20));
  auto again = hub.connection(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->next_message(), kHello);
}

}  // namespace
}  // namespace quarlo
