// Relay executors against the daemon's own listener on loopback: what an
// end-to-end executor's replays may reach and how the daemon knows their
// client, and how the daemon's request gate refuses plaintext replayed by
// the relay tunnel's executor.
//
// The end-to-end cases run the daemon's route table and listener in this
// process: the relay marker an executor stamps is its own process's secret,
// so only a listener in the same process (as in the daemon) can accept it.
#include <gtest/gtest.h>

#include "auth/device_store.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/in_process_daemon.h"
#include "support/relay_harness.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::http_req_text;
using test::RelayHarness;

constexpr const char* kDevice = "phone-1";
constexpr std::uint8_t kSeed = 7;
constexpr const char* kE2eRequired =
    R"({"error":"e2e_required","message":"this computer accepts only end-to-end encrypted remote connections"})";
constexpr const char* kRefusedLine = "tunnel: refused a plaintext http_req (relayPlaintext=refuse)\n";

DeviceTable one_device() {
  DeviceTable t;
  DeviceRecord r;
  r.id = kDevice;
  r.createdAt = "2025-01-01T00:00:00Z";
  r.publicKey = test::DeviceKey(kSeed).public_text();
  t.devices[r.id] = r;
  return t;
}

// A GET signed by the device (or by another key), as a frame.
std::string signed_get(const std::string& id, const std::string& path, bool good = true) {
  json::OrderedJson headers = json::OrderedJson::object();
  for (auto& [n, v] : test::DeviceKey(good ? kSeed : kSeed + 1)
                          .signed_headers(kDevice, "GET", path, test::now_ms_text(), test::next_nonce()))
    headers[n] = v;
  return http_req_text(id, "GET", path, headers);
}

// The daemon's route table behind its listener, in this process, knowing one
// paired device.
class PairedDaemon : public testing::Test {
 protected:
  std::uint16_t port() const { return daemon_.port(); }

  test::TempHome home_;
  test::ScopedEnv plaintext_{"QUARLO_RELAY_PLAINTEXT", std::nullopt};
  test::InProcessDaemon daemon_{one_device()};
  AppState* state_ = &daemon_.state();
};

TEST_F(PairedDaemon, AnEndToEndExecutorReachesTheApiButNeverAdmin) {
  RelayHarness h({.peer = ExecutorPeer{"203.0.113.20", true}, .port = port()});
  h.execute(http_req_text("h", "GET", "/health"));
  auto health = h.next_json();
  EXPECT_EQ(health["status"], 200);
  EXPECT_EQ(health["body"], R"({"ok":true})");

  h.execute(http_req_text("a", "GET", "/admin/status"));
  EXPECT_EQ(h.next(),
            R"({"type":"http_res","reqId":"a","status":403,"headers":{"content-type":"application/json"},"body":"{\"error\":\"admin API is loopback-only\"}","isBase64":false})");
  // An escaped letter is another path to the daemon, which has no such route.
  h.execute(http_req_text("b", "GET", "/%61dmin"));
  EXPECT_EQ(h.next_json()["status"], 404);

  testing::internal::CaptureStderr();
  h.execute(signed_get("s", "/sessions"));
  auto listed = h.next_json();
  h.execute(http_req_text("u", "GET", "/sessions"));
  auto unsigned_answer = h.next_json();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
      << "the end-to-end channel is not relayed plaintext";
  EXPECT_EQ(listed["status"], 200);
  EXPECT_EQ(listed["body"], R"({"sessions":[]})");
  EXPECT_EQ(unsigned_answer["status"], 401);
  EXPECT_EQ(unsigned_answer["body"], R"({"error":"unauthorized"})");
}

TEST_F(PairedDaemon, ReplaysAreKeyedByTheExecutorsClientKey) {
  RelayHarness a({.peer = ExecutorPeer{"198.51.100.1", false}, .port = port()});
  RelayHarness b({.peer = ExecutorPeer{"198.51.100.2", false}, .port = port()});
  // Ten bad signatures lock out the one client they came from: even a good
  // signature from it is refused now (device routes answer a lockout 401).
  a.execute(signed_get("before", "/sessions"));
  EXPECT_EQ(a.next_json()["status"], 200);
  for (int i = 0; i < 10; ++i) {
    a.execute(signed_get("x" + std::to_string(i), "/sessions", false));
    EXPECT_EQ(a.next_json()["status"], 401) << i;
  }
  a.execute(signed_get("locked", "/sessions"));
  EXPECT_EQ(a.next_json()["status"], 401);
  b.execute(signed_get("other", "/sessions"));
  EXPECT_EQ(b.next_json()["status"], 200) << "another phone behind the same loopback is not locked";
  EXPECT_TRUE(state_->auth.bad_credentials.is_locked_out("198.51.100.1"));
  EXPECT_FALSE(state_->auth.bad_credentials.is_locked_out("198.51.100.2"));
  EXPECT_FALSE(state_->auth.bad_credentials.is_locked_out("127.0.0.1"));
}

// The real program: the tunnel's executor needs no marker.
TEST(RelayDaemon, TheTunnelsPlaintextMeetsTheRequestGate) {
  test::TempDir home;
  auto daemon_ = std::make_unique<test::DaemonProcess>(
      home.path(), test::DaemonProcess::Options{.env = {{"QUARLO_RELAY_PLAINTEXT", std::nullopt}}});
  RelayHarness tunnel({.port = daemon_->port()});
  for (const char* headers : {"{}", R"({"x-forwarded-for":""})"}) {
    testing::internal::CaptureStderr();
    tunnel.execute(http_req_text("p", "GET", "/sessions", *json::parse_strict_ordered(headers)));
    auto answer = tunnel.next_json();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer["status"], 426) << headers;
    EXPECT_EQ(answer["body"], kE2eRequired) << headers;
    EXPECT_EQ(json::dump(answer["headers"]["content-type"]), R"("application/json")");
  }
  ASSERT_TRUE(daemon_->wait_err(kRefusedLine, 2));
  EXPECT_EQ(daemon_->err(), std::string(kRefusedLine) + kRefusedLine);

  // The exempt paths pass.
  tunnel.execute(http_req_text("h", "GET", "/health"));
  EXPECT_EQ(tunnel.next_json()["status"], 200);
}

}  // namespace
}  // namespace quarlo
