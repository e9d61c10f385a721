// Anyone may open /e2e, and a channel's handshake proves nothing about who
// opened it. Strangers who open channels and never finish the handshake
// must not keep a paired phone out: the phone's channel takes over the slot
// of the oldest of theirs, completes its handshake and carries the session
// socket, while the taken-over channel is dropped.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "devices/e2e.h"
#include "devices/e2e_channel.h"
#include "devices/relay.h"
#include "foundation/host.h"
#include "lib/json_record.h"
#include "support/device_key.h"
#include "support/e2e_test_phone.h"
#include "support/in_process_daemon.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr const char* kDevice = "phone-1";
constexpr std::uint8_t kSeed = 9;

DeviceTable one_device() {
  DeviceTable t;
  t.devices[kDevice] = test::signing_device(kDevice, kSeed);
  return t;
}

// A WebSocket to /e2e from the client key `key` (the loopback peer's
// forwarding header names it); nothing when the upgrade is refused.
std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> open_e2e(asio::io_context& ioc,
                                                                   std::uint16_t port,
                                                                   const std::string& key) {
  auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(ioc);
  ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws->set_option(websocket::stream_base::decorator(
      [key](websocket::request_type& r) { r.set("cf-connecting-ip", key); }));
  boost::system::error_code ec;
  ws->handshake("127.0.0.1", "/e2e", ec);
  if (ec) return nullptr;
  ws->binary(true);
  return ws;
}

class E2eHalfOpen : public testing::Test {
 protected:
  E2eHalfOpen() {
    E2eSettings s;
    // Long enough that no stranger's channel ends on its own in the test.
    s.hello = 120s;
    set_e2e_channel_settings(s);
  }
  ~E2eHalfOpen() override { set_e2e_channel_settings(E2eSettings{}); }

  test::TempHome home_;
  test::InProcessDaemon daemon_{one_device()};
};

TEST_F(E2eHalfOpen, StrangersThatNeverFinishTheHandshakeDoNotKeepAPhoneOut) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<asio::ip::tcp::socket>>> strangers;
  // 16 channels from four addresses fill every slot; more from one of them
  // are refused.
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < (a == 0 ? 16 : 4); ++i) {
      auto ws = open_e2e(ioc, daemon_.port(), "203.0.113." + std::to_string(a + 1));
      if (ws) strangers.push_back(std::move(ws));
    }
  }
  ASSERT_EQ(strangers.size(), kE2eChannelsInAll);
  ASSERT_TRUE(test::wait_until([] { return e2e_admission().half_open_channels() == 16; }));

  // The paired phone gets in, finishes its handshake, opens /ws inside and
  // signs in there.
  auto phone = open_e2e(ioc, daemon_.port(), "198.51.100.77");
  ASSERT_TRUE(phone) << "the phone's upgrade was refused";
  const std::string secret(32, '\x33');
  const std::string hello = test::phone_hello(secret, std::string(32, 'p'));
  phone->write(asio::buffer(hello));
  beast::flat_buffer b;
  phone->read(b);
  auto keys = test::phone_keys(host_id(), secret, hello, beast::buffers_to_string(b.data()));
  ASSERT_TRUE(keys);
  std::uint64_t sent = 0, received = 0;
  auto send = [&](const std::string& text) {
    phone->write(asio::buffer(test::phone_record(keys->p2h, std::string(1, '\0') + text, sent++)));
  };
  auto next = [&]() -> json::Json {
    std::string text;
    for (;;) {
      beast::flat_buffer rb;
      phone->read(rb);
      auto payload = test::open_host_record(keys->h2p, beast::buffers_to_string(rb.data()), received++);
      if (!payload || payload->empty()) return json::Json();
      text += payload->substr(1);
      if ((*payload)[0] == 0) return json::Json::parse(text);
    }
  };
  // A ws_data frame's message from the session socket.
  auto socket_message = [&]() -> json::Json {
    for (;;) {
      auto f = next();
      if (f.is_null() || f.value("type", "") == "ws_close") return json::Json();
      if (f.value("type", "") == "ws_data") return json::Json::parse(f["data"].get<std::string>());
    }
  };
  send(R"({"type":"ws_open","streamId":"s","url":"/ws","headers":{"sec-websocket-protocol":"sig.v1"}})");
  auto challenge = socket_message();
  ASSERT_EQ(challenge.value("type", ""), "challenge") << challenge;
  const std::string auth = json::Json{{"type", "auth"},
                                      {"deviceId", kDevice},
                                      {"signature", test::DeviceKey(kSeed).sign(
                                                        challenge["nonce"].get<std::string>())}}
                               .dump();
  send(json::Json{{"type", "ws_data"}, {"streamId", "s"}, {"data", auth}}.dump());
  EXPECT_EQ(socket_message(), (json::Json{{"type", "auth_ok"}}));

  // The slot in all stays at 16: one stranger gave its place up and is gone.
  EXPECT_EQ(e2e_admission().open_channels(), kE2eChannelsInAll);
  EXPECT_EQ(e2e_admission().half_open_channels(), 15u);
  auto dropped = [&] {
    int n = 0;
    for (auto& s : strangers) {
      char c;
      if (::recv(s->next_layer().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  };
  EXPECT_TRUE(test::wait_until([&] { return dropped() == 1; })) << dropped();
  EXPECT_EQ(dropped(), 1);
}

}  // namespace
}  // namespace quarlo
