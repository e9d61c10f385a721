// The /e2e endpoint in this process with shortened timers: the admission
// tables, the channel's liveness (pings out, pongs keeping it open, silence
// closing it), and random hellos and records thrown at live channels.
#include "devices/e2e_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <random>

#include "devices/e2e.h"
#include "devices/relay.h"
#include "foundation/host.h"
#include "lib/digest.h"
#include "support/alloc_probe.h"
#include "support/e2e_test_phone.h"
#include "support/in_process_daemon.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = E2eAdmission::Clock;

TEST(E2eAdmissionTable, AttemptsInAWindowThatDoesNotSlide) {
  E2eAdmission a;
  const auto t0 = Clock::now();
  const auto window = 10s;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(a.admit("k", t0 + std::chrono::milliseconds(i * 400), window),
              E2eAdmission::Answer::kAdmitted)
        << i;
    a.release("k");
  }
  EXPECT_EQ(a.admit("k", t0 + 9s, window), E2eAdmission::Answer::kSlowDown);
  EXPECT_EQ(a.admit("other", t0 + 9s, window), E2eAdmission::Answer::kAdmitted);
  // Ten seconds after the first attempt a new window starts.
  EXPECT_EQ(a.admit("k", t0 + 10s, window), E2eAdmission::Answer::kAdmitted);
}

TEST(E2eAdmissionTable, ChannelSlotsPerClientAndInAll) {
  E2eAdmission a;
  const auto now = Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a.admit("k", now, 10s), E2eAdmission::Answer::kAdmitted);
  EXPECT_EQ(a.admit("k", now, 10s), E2eAdmission::Answer::kTooManyChannels);
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(a.admit("c" + std::to_string(i), now, 10s), E2eAdmission::Answer::kAdmitted);
  EXPECT_EQ(a.open_channels(), 16u);
  EXPECT_EQ(a.admit("new", now, 10s), E2eAdmission::Answer::kTooManyChannels);
  // Refused attempts count: "k" has used 5 of its 20, "new" 1.
  a.release("c0");
  EXPECT_EQ(a.admit("new", now, 10s), E2eAdmission::Answer::kAdmitted);
  EXPECT_EQ(a.open_channels("k"), 4u);
  for (int i = 0; i < 4; ++i) a.release("k");
  EXPECT_EQ(a.open_channels("k"), 0u);
  // Never below zero, whatever is released.
  a.release("k");
  a.release("nobody");
  for (int i = 0; i < 40; ++i) a.release("new");
  EXPECT_EQ(a.open_channels(), 0u);
  EXPECT_EQ(a.admit("k", now, 10s), E2eAdmission::Answer::kAdmitted);
  EXPECT_EQ(a.open_channels(), 1u);
  // "k" has made 6 attempts; 14 more pass, the 21st does not.
  for (int i = 0; i < 14; ++i) {
    ASSERT_EQ(a.admit("k", now, 10s), i < 3 ? E2eAdmission::Answer::kAdmitted
                                            : E2eAdmission::Answer::kTooManyChannels)
        << i;
  }
  EXPECT_EQ(a.admit("k", now, 10s), E2eAdmission::Answer::kSlowDown);
}

// A phone's connection to /e2e with the synchronous Beast client.
class TestPhone {
 public:
  explicit TestPhone(std::uint16_t port, const std::string& client_key = "")
      : ws_(ioc_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    if (!client_key.empty()) {
      ws_.set_option(websocket::stream_base::decorator([client_key](websocket::request_type& r) {
        r.set("cf-connecting-ip", client_key);
      }));
    }
    ws_.handshake("127.0.0.1", "/e2e");
    ws_.binary(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
  }

  bool handshake() {
    const std::string secret(32, '\x31'), nonce(32, '\x32');
    const std::string hello = test::phone_hello(secret, nonce);
    ws_.write(asio::buffer(hello));
    beast::flat_buffer b;
    ws_.read(b);
    const std::string reply = beast::buffers_to_string(b.data());
    auto keys = test::phone_keys(host_id(), secret, hello, reply);
    EXPECT_TRUE(keys) << "a reply of " << reply.size() << " bytes";
    if (!keys) return false;
    keys_ = std::move(*keys);
    return true;
  }
  void send_raw(std::string_view bytes) { ws_.write(asio::buffer(bytes.data(), bytes.size())); }
  void send_frame(std::string_view text) {
    send_raw(test::phone_record(keys_.p2h, std::string(1, '\0') + std::string(text), sent_++));
  }
  // The next frame's text; nothing when the channel ended (`close_code`
  // then tells how: -1 for no close frame, 0 for a close without status).
  std::optional<std::string> next_frame() {
    std::string text;
    for (;;) {
      beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      if (ec) {
        close_code = ec == websocket::error::closed ? static_cast<int>(ws_.reason().code) : -1;
        return std::nullopt;
      }
      auto payload = test::open_host_record(keys_.h2p, beast::buffers_to_string(b.data()), received_++);
      if (!payload || payload->empty()) return std::nullopt;
      text += payload->substr(1);
      if ((*payload)[0] == 0) return text;
    }
  }

  int pings = 0;
  int close_code = 1;

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  test::PhoneKeys keys_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

class E2eChannelLive : public testing::Test {
 protected:
  void SetUp() override {
    E2eSettings s;
    s.hello = 2s;
    s.idle = 600ms;
    s.ping = 100ms;
    s.writer_grace = 500ms;
    s.attempt_window = 10s;
    set_e2e_channel_settings(s);
  }
  void TearDown() override { set_e2e_channel_settings(E2eSettings{}); }

  test::TempHome home_;
  test::InProcessDaemon daemon_;
};

TEST_F(E2eChannelLive, PongsKeepAChannelOpenAndSilenceClosesIt) {
  // A phone that reads answers every ping: alive well past the idle time.
  TestPhone alive(daemon_.port(), "198.51.100.30");
  ASSERT_TRUE(alive.handshake());
  alive.send_frame(R"({"type":"http_req","reqId":"a","method":"GET","url":"/health"})");
  ASSERT_TRUE(alive.next_frame());
  const auto started = std::chrono::steady_clock::now();
  // Pings are answered inside the reads that wait for this answer; the
  // request goes out once the phone has seen more pings than fit in one
  // idle time.
  while (alive.pings < 15) {
    alive.send_frame(R"({"type":"http_req","reqId":"p)" + std::to_string(alive.pings) +
                     R"(","method":"GET","url":"/health"})");
    ASSERT_TRUE(alive.next_frame()) << "closed after " << alive.pings << " pings";
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 600ms);

  // A phone that sends nothing and answers no ping: a close without status.
  asio::io_context ioc;
  asio::ip::tcp::socket raw(ioc);
  raw.connect({asio::ip::make_address("127.0.0.1"), daemon_.port()});
  websocket::stream<asio::ip::tcp::socket&> ws(raw);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
    r.set("cf-connecting-ip", "198.51.100.31");
  }));
  ws.handshake("127.0.0.1", "/e2e");
  ws.binary(true);
  const std::string secret(32, '\x41');
  const std::string hello = test::phone_hello(secret, std::string(32, 'n'));
  ws.write(asio::buffer(hello));
  beast::flat_buffer reply;
  ws.read(reply);
  ASSERT_EQ(reply.size(), kReplyLen);
  // From here on read the raw frames, so no ping is answered.
  boost::system::error_code ec;
  int pings = 0;
  for (;;) {
    unsigned char head[2];
    asio::read(raw, asio::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string payload(head[1] & 0x7F, '\0');
    asio::read(raw, asio::buffer(payload), ec);
    const int op = head[0] & 0x0F;
    if (op == 0x9) {
      ++pings;
      continue;
    }
    ASSERT_EQ(op, 0x8);
    EXPECT_EQ(payload, "") << "a close without status";
    break;
  }
  EXPECT_GE(pings, 3);
}

TEST_F(E2eChannelLive, ANonUpgradeCountsNoAttempt) {
  for (int i = 0; i < 25; ++i) {
    // (No forwarding header: the request gate would refuse a relayed one.)
    auto r = test::http_get(daemon_.port(), "/e2e");
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "not a WebSocket upgrade: `Connection` lacks \"upgrade\"");
  }
  TestPhone p(daemon_.port());
  EXPECT_TRUE(p.handshake());
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST_F(E2eChannelLive, RandomHellosAndRecordsEndChannelsAndNothingElse) {
  std::mt19937_64 rng(0xC4A77E1ull);
  int hello_refused = 0, ended = 0;
  test::AllocProbe probe;
  for (int i = 0; i < 60; ++i) {
    const std::string key = "198.51.100." + std::to_string(50 + i % 4);
    if (i % 3 == 0) {
      // A random hello: dropped without reply whenever it is not a hello.
      TestPhone p(daemon_.port(), key);
      std::string hello = random_bytes(rng, rng() % 3 == 0 ? kHelloLen : rng() % 140);
      if (hello.size() == kHelloLen && rng() % 2) hello[0] = 1;
      p.send_raw(hello);
      auto reply = p.next_frame();  // a 145-byte reply is not a record: nothing either way
      EXPECT_FALSE(reply);
      ++hello_refused;
      continue;
    }
    TestPhone p(daemon_.port(), key);
    ASSERT_TRUE(p.handshake());
    // Random records after a good handshake: the channel ends, closing
    // with a close frame without status.
    std::string record = random_bytes(rng, rng() % 3000);
    if (rng() % 2 && record.size() > 10) {
      record[0] = 1;
      record[1] = 1;
    }
    p.send_raw(record);
    EXPECT_FALSE(p.next_frame());
    EXPECT_EQ(p.close_code, 0) << "a close without status";
    ++ended;
  }
  // Bounded by the largest record a channel may hold, with room for the
  // daemon's own work meanwhile.
  EXPECT_LT(probe.largest(), kMaxRecordLen + (1u << 20));
  EXPECT_GT(hello_refused, 10);
  EXPECT_GT(ended, 30);
  // The daemon still answers a good channel.
  TestPhone good(daemon_.port(), "198.51.100.99");
  ASSERT_TRUE(good.handshake());
  good.send_frame(R"({"type":"http_req","reqId":"z","method":"GET","url":"/health"})");
  auto answer = good.next_frame();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("status":200)"), std::string::npos) << *answer;
}

}  // namespace
}  // namespace quarlo
