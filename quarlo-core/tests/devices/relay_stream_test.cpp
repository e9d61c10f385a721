// Bridged WebSocket streams: a phone's `ws_open` becomes a WebSocket to a
// local listener, messages cross both ways, and the stream's end reaches the
// phone as exactly one `ws_close` (or none, when the phone ended it).
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "auth/peer.h"
#include "devices/relay_exec.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/host_harness.h"
#include "support/relay_harness.h"
#include "support/scripted_ws_server.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using test::RelayHarness;
using test::ScriptedWsServer;
using Stream = ScriptedWsServer::Stream;

const ExecutorPeer kPeer{"203.0.113.9", false};

std::string ws_open(const std::string& id, const std::string& url = "/ws",
                    const std::string& headers = "{}") {
  return R"({"type":"ws_open","streamId":")" + id + R"(","url":")" + url + R"(","headers":)" +
         headers + "}";
}
std::string ws_data(const std::string& id, const std::string& data, bool binary = false) {
  json::OrderedJson f = json::OrderedJson::object();
  f["type"] = "ws_data";
  f["streamId"] = id;
  f["data"] = data;
  if (binary) f["isBinary"] = true;
  return json::dump(f);
}
std::string ws_close(const std::string& id) {
  return R"({"type":"ws_close","streamId":")" + id + R"(","code":4000,"reason":"phone"})";
}
// A frame every executor refuses at once: what came before it and made no
// frame shows as this one's answer coming first.
const std::string kFence = R"({"type":"http_req","reqId":"fence","method":"GET","url":"x"})";
bool is_fence(const std::optional<std::string>& text) {
  return text && text->find(R"("reqId":"fence")") != std::string::npos;
}

// Echoes every message until the client closes; notes how it ended.
void echo(ScriptedWsServer& server, Stream& ws) {
  for (;;) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    if (ec == websocket::error::closed) {
      server.note("closed " + std::to_string(ws.reason().code));
      return;
    }
    if (ec) {
      server.note("ended");
      return;
    }
    ws.text(ws.got_text());
    ws.write(b.data(), ec);
  }
}

TEST(RelayStream, MessagesCrossBothWays) {
  ScriptedWsServer server([&](Stream& ws) {
    ws.text(true);
    ws.write(boost::asio::buffer(std::string("hello")));
    ws.binary(true);
    ws.write(boost::asio::buffer(std::string("\x00\x01", 2)));
    ws.write(boost::asio::buffer(std::string()));
    ws.ping({});
    echo(server, ws);
  });
  RelayHarness h({.peer = kPeer, .port = server.port()});
  h.execute(ws_open("s", "/ws?x=1", R"({"Sec-WebSocket-Protocol":"sig.v1","Origin":"app","X-Bad":"a\u0001b"})"));
  EXPECT_EQ(h.next(), R"({"type":"ws_data","streamId":"s","data":"hello","isBinary":false})");
  EXPECT_EQ(h.next(), R"({"type":"ws_data","streamId":"s","data":"AAE=","isBinary":true})");
  EXPECT_EQ(h.next(), R"({"type":"ws_data","streamId":"s","data":"","isBinary":true})");
  h.execute(ws_data("s", "text out"));
  EXPECT_EQ(h.next(), R"({"type":"ws_data","streamId":"s","data":"text out","isBinary":false})");
  h.execute(ws_data("s", "AAEC", true));
  EXPECT_EQ(h.next(), R"({"type":"ws_data","streamId":"s","data":"AAEC","isBinary":true})");
  h.execute(ws_data("s", "not base64!", true));
  EXPECT_EQ(h.next(), R"({"type":"ws_data","streamId":"s","data":"","isBinary":true})")
      << "bad Base64 reaches the local side as an empty binary message";
  // The ping made no frame: nothing else is waiting.
  EXPECT_EQ(h.queued(), std::nullopt);

  ASSERT_EQ(server.upgrades().size(), 1u);
  const auto up = server.upgrades()[0];
  EXPECT_EQ(up.target, "/ws?x=1");
  EXPECT_EQ(up.header("sec-websocket-protocol"), "sig.v1");
  EXPECT_EQ(up.header("origin"), "app");
  EXPECT_EQ(up.header("x-bad"), std::nullopt) << "a value with a control character is skipped";
  EXPECT_EQ(up.header("x-quarlo-channel"), "e2e");
  EXPECT_EQ(up.header("x-quarlo-peer"), relay_marker() + " 203.0.113.9");
  EXPECT_EQ(up.header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(RelayStream, HowTheLocalSideEndsReachesThePhone) {
  struct Case {
    const char* how;
    std::function<void(Stream&)> end;
    const char* frame;
  };
  const std::vector<Case> cases = {
      {"close 1001", [](Stream& ws) { ws.close(websocket::close_reason(websocket::close_code::going_away, "bye")); },
       R"({"type":"ws_close","streamId":"s","code":1001,"reason":"bye"})"},
      {"close without code", [](Stream& ws) { ws.close(websocket::close_reason{}); },
       R"({"type":"ws_close","streamId":"s","code":1000,"reason":""})"},
      {"dropped", [](Stream& ws) { ws.next_layer().close(); },
       R"({"type":"ws_close","streamId":"s","code":1011,"reason":"local stream ended"})"},
  };
  for (const auto& c : cases) {
    ScriptedWsServer server([&](Stream& ws) { c.end(ws); });
    RelayHarness h({.peer = kPeer, .port = server.port()});
    testing::internal::CaptureStderr();
    h.execute(ws_open("s"));
    auto frame = h.next();
    EXPECT_EQ(frame, c.frame) << c.how;
    EXPECT_TRUE(test::wait_until([&] { return h.counts().streams == 0; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.how;
  }

  // Nothing listening, and a listener that refuses the upgrade.
  const std::uint16_t nothing = test::free_loopback_port();
  ScriptedWsServer refusing([](Stream&) {}, {.refuse_status = 401});
  for (std::uint16_t port : {nothing, refusing.port()}) {
    RelayHarness h({.peer = kPeer, .port = port});
    testing::internal::CaptureStderr();
    h.execute(ws_open("s"));
    auto frame = h.next_json();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(frame["type"], "ws_close");
    EXPECT_EQ(frame["code"], 1011);
    EXPECT_TRUE(frame["reason"].get<std::string>().starts_with("Failed to connect to local service: "))
        << frame;
    EXPECT_EQ(h.counts().streams, 0u);
  }
}

TEST(RelayStream, ThePhonesCloseGetsNoAnswer) {
  ScriptedWsServer server([&](Stream& ws) { echo(server, ws); });
  RelayHarness h({.peer = kPeer, .port = server.port()});
  h.execute(ws_open("s"));
  h.execute(ws_data("s", "x"));
  EXPECT_EQ(h.next_json()["data"], "x");
  h.execute(ws_close("s"));
  // The local side got a close without status, and answered it.
  ASSERT_TRUE(test::wait_until([&] { return server.finished() == 1; }));
  EXPECT_EQ(server.notes(), std::vector<std::string>{"closed 0"});
  h.execute(kFence);
  EXPECT_TRUE(is_fence(h.next())) << "no ws_close came back";
  EXPECT_EQ(h.counts().streams, 0u);

  // Closed while the connection is being made: nothing is sent, and the
  // attempt is given up.
  ScriptedWsServer silent([](Stream&) {}, {.never_answer = true});
  RelayHarness h2({.peer = kPeer, .port = silent.port()});
  h2.execute(ws_open("t"));
  ASSERT_TRUE(test::wait_until([&] { return silent.upgrades().size() == 1; }));
  h2.execute(ws_close("t"));
  ASSERT_TRUE(test::wait_until([&] { return silent.finished() == 1; }));
  h2.execute(kFence);
  EXPECT_TRUE(is_fence(h2.next()));
}

TEST(RelayStream, ALocalSideThatDoesNotReadIsClosedWithStreamBacklog) {
  ScriptedWsServer server([&](Stream& ws) { server.hold(ws); });
  RelayHarness h({.peer = kPeer, .port = server.port()});
  h.execute(ws_open("s"));
  ASSERT_TRUE(test::wait_until([&] { return server.upgrades().size() == 1; }));
  const std::string big(256 * 1024, 'x');
  std::optional<std::string> closed;
  for (int i = 0; i < 2000 && !closed; ++i) {
    h.execute(ws_data("s", big));
    closed = h.queued();
  }
  EXPECT_EQ(closed, R"({"type":"ws_close","streamId":"s","code":1013,"reason":"stream backlog"})");
  EXPECT_EQ(h.counts().streams, 0u);
  h.execute(ws_data("s", "later"));
  h.execute(kFence);
  EXPECT_TRUE(is_fence(h.next())) << "later data for the stream is ignored";
  server.release();
}

TEST(RelayStream, AReusedStreamIdIsLeftToTheNewStream) {
  ScriptedWsServer server([&](Stream& ws) { echo(server, ws); });
  RelayHarness h({.peer = kPeer, .port = server.port()});
  h.execute(ws_open("s"));
  h.execute(ws_data("s", "one"));
  EXPECT_EQ(h.next_json()["data"], "one");
  h.execute(ws_close("s"));
  h.execute(ws_open("s"));
  h.execute(ws_data("s", "two"));
  EXPECT_EQ(h.next(), R"({"type":"ws_data","streamId":"s","data":"two","isBinary":false})");
  ASSERT_TRUE(test::wait_until([&] { return server.finished() == 1; })) << "the old one ended";
  EXPECT_EQ(h.counts().streams, 1u);
  h.execute(ws_data("s", "three"));
  EXPECT_EQ(h.next(), R"({"type":"ws_data","streamId":"s","data":"three","isBinary":false})");
}

TEST(RelayStream, StreamLimitsAndTheShutdown) {
  ScriptedWsServer server([&](Stream& ws) { echo(server, ws); });
  RelayHarness e2e({.peer = kPeer, .port = server.port()});
  for (int i = 0; i < 32; ++i) e2e.execute(ws_open("s" + std::to_string(i)));
  e2e.execute(ws_open("s32"));
  EXPECT_EQ(e2e.next(), R"({"type":"ws_close","streamId":"s32","code":1013,"reason":"too many streams"})");
  e2e.execute(ws_open("s0"));
  EXPECT_EQ(e2e.next(), R"({"type":"ws_close","streamId":"s0","code":1008,"reason":"duplicate stream"})");
  ASSERT_TRUE(test::wait_until([&] { return server.upgrades().size() == 32; }));
  // Every open stream is closed towards the local side; the phone hears
  // nothing.
  e2e.close();
  ASSERT_TRUE(test::wait_until([&] { return server.finished() == 32; }));
  EXPECT_EQ(e2e.queued(), std::nullopt);

  RelayHarness tunnel({.port = server.port()});
  for (int i = 0; i < 40; ++i) tunnel.execute(ws_open("t" + std::to_string(i), "/x"));
  tunnel.execute(kFence);
  EXPECT_TRUE(is_fence(tunnel.next()));
  EXPECT_EQ(tunnel.counts().streams, 40u);
}

// ---- against the real daemon's session socket ----

constexpr const char* kDevice = "phone-1";
constexpr std::uint8_t kSeed = 9;

std::string device_keys_json() {
  return R"([{"id":"phone-1","label":"phone","createdAt":"2026-01-01T00:00:00Z","publicKey":")" +
         test::DeviceKey(kSeed).public_text() + R"("}])";
}

// The session socket's next message of a type, skipping others; the text of
// every `stdout` and `replay` on the way is added to `out`.
json::Json until_type(RelayHarness& h, const std::string& type, std::string* out = nullptr) {
  for (;;) {
    auto f = h.next_json();
    if (f.is_null()) return f;
    EXPECT_EQ(f["type"], "ws_data") << f;
    if (f["type"] != "ws_data") return f;
    auto m = json::parse_strict(f["data"].get<std::string>());
    if (!m) continue;
    if (out && ((*m)["type"] == "stdout" || (*m)["type"] == "replay"))
      *out += (*m)["data"].get<std::string>();
    if ((*m)["type"] == type) return *m;
  }
}

TEST(RelayStreamDaemon, ASessionRunsThroughABridgedStream) {
  test::TempHome home;
  test::put_file(home.data_dir() + "/device-keys.json", device_keys_json());
  test::RunningHost host({.id = "bridge", .command = "exec /bin/sh"});
  test::DaemonProcess d(home.path(), {.env = {{"QUARLO_RELAY_PLAINTEXT", std::nullopt}}});
  RelayHarness h({.peer = kPeer, .port = d.port()});
  h.execute(ws_open("s", "/ws", R"({"sec-websocket-protocol":"sig.v1"})"));
  auto challenge = until_type(h, "challenge");
  ASSERT_TRUE(challenge.is_object());
  const std::string nonce = challenge["nonce"].get<std::string>();
  json::OrderedJson auth = json::OrderedJson::object();
  auth["type"] = "auth";
  auth["deviceId"] = kDevice;
  auth["signature"] = test::DeviceKey(kSeed).sign(nonce);
  h.execute(ws_data("s", json::dump(auth)));
  EXPECT_TRUE(until_type(h, "auth_ok").is_object());
  h.execute(ws_data("s", R"({"type":"attach","sessionId":"bridge","cols":80,"rows":24})"));
  h.execute(ws_data("s", R"({"type":"stdin","data":"echo $((6*7))\r"})"));
  std::string out;
  for (int i = 0; i < 200 && out.find("\n42") == std::string::npos; ++i) {
    until_type(h, "stdout", &out);
    std::erase(out, '\r');
  }
  EXPECT_NE(out.find("\n42"), std::string::npos) << out;
}

TEST(RelayStreamDaemon, TheTwoGatesAgreeOnARelayedSessionSocket) {
  test::TempDir home;
  test::DaemonProcess refusing(home.path(), {.env = {{"QUARLO_RELAY_PLAINTEXT", std::nullopt}}});
  RelayHarness tunnel({.port = refusing.port()});
  testing::internal::CaptureStderr();
  tunnel.execute(ws_open("s", "/ws", R"({"sec-websocket-protocol":"sig.v1"})"));
  auto refused = tunnel.next();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, R"({"type":"ws_close","streamId":"s","code":1008,"reason":"e2e_required"})");
  EXPECT_TRUE(refusing.wait_err("tunnel: refused a plaintext ws_open (relayPlaintext=refuse)\n"));

  test::TempDir home2;
  test::DaemonProcess allowing(home2.path(), {.env = {{"QUARLO_RELAY_PLAINTEXT", "allow"}}});
  RelayHarness open({.port = allowing.port()});
  open.execute(ws_open("s", "/ws", R"({"sec-websocket-protocol":"sig.v1"})"));
  EXPECT_TRUE(until_type(open, "challenge").is_object());
}

}  // namespace
}  // namespace quarlo
