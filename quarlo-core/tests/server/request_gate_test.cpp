// The request gate: the relay check over the cases that tell a relayed
// request from a direct one, the administrator check, which answers are
// handed to the refused-request audit, the request context's life, and the
// real daemon refusing relayed plaintext (plain requests and WebSockets),
// with one line on standard error per refusal.
#include "server/request_gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/app_state.h"
#include "auth/peer.h"
#include "support/daemon_process.h"
#include "support/http_client.h"
#include "support/net_namespace.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

const PeerAddress kLoopback = PeerAddress::v4({127, 0, 0, 1});
const PeerAddress kLanPhone = PeerAddress::v4({192, 168, 1, 20});

constexpr std::string_view kE2eRequiredBody =
    R"({"error":"e2e_required","message":"this computer accepts only end-to-end encrypted remote connections"})";
constexpr std::string_view kRefusedHttpLine = "tunnel: refused a plaintext http_req (relayPlaintext=refuse)\n";
constexpr std::string_view kRefusedWsLine = "tunnel: refused a plaintext ws_open (relayPlaintext=refuse)\n";

Request make_request(std::string method, std::string target, Headers headers,
                     PeerAddress peer = kLoopback) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  split_target(req.target, req.path, req.query);
  for (auto& [n, v] : headers) req.headers.add(n, v);
  req.peer = peer;
  return req;
}

Headers upgrade(Headers more = {}) {
  Headers h = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

std::string e2e_peer(std::string_view rest = "203.0.113.7") {
  return relay_marker() + " " + std::string(rest);
}

// What the relay check says, and what it printed.
struct Verdict {
  std::optional<HttpResponse> answer;
  std::string err;
};
Verdict relay_verdict(const Request& req) {
  testing::internal::CaptureStderr();
  Verdict v{relay_check(req), {}};
  v.err = testing::internal::GetCapturedStderr();
  return v;
}

class RelayCheck : public testing::Test {
 protected:
  test::ScopedEnv relay_{"QUARLO_RELAY_PLAINTEXT", std::nullopt};
};

TEST_F(RelayCheck, PassesWhatIsNotRelayedOrGoesThroughTheChannelOrToAnExemptEndpoint) {
  const Headers xff = {{"X-Forwarded-For", "127.0.0.1"}};
  struct Case {
    const char* what;
    Request req;
  };
  const std::vector<Case> cases = {
      {"a phone on the network with a forwarding header", make_request("GET", "/sessions", xff, kLanPhone)},
      {"this computer without forwarding headers", make_request("GET", "/sessions", {})},
      {"this computer, an upgrade without forwarding headers", make_request("GET", "/ws", upgrade())},
      {"relayed GET /health", make_request("GET", "/health", xff)},
      {"relayed GET /health with a query", make_request("GET", "/health?probe=1", xff)},
      {"relayed POST /whoami", make_request("POST", "/whoami", xff)},
      {"relayed DELETE /health: the method plays no part", make_request("DELETE", "/health", xff)},
      {"relayed upgrade to /e2e", make_request("GET", "/e2e", upgrade(xff))},
      {"the channel", make_request("GET", "/sessions",
                                   {{"x-forwarded-for", "127.0.0.1"},
                                    {"x-quarlo-channel", "e2e"},
                                    {"x-quarlo-peer", e2e_peer()}})},
      {"the channel, an upgrade", make_request("GET", "/ws",
                                               upgrade({{"x-forwarded-for", "127.0.0.1"},
                                                        {"x-quarlo-channel", "e2e"},
                                                        {"x-quarlo-peer", e2e_peer()}}))},
  };
  for (const auto& c : cases) {
    auto v = relay_verdict(c.req);
    EXPECT_FALSE(v.answer.has_value()) << c.what;
    EXPECT_EQ(v.err, "") << c.what;
  }
}

TEST_F(RelayCheck, RefusesRelayedPlaintextWith426AndOneLine) {
  struct Case {
    const char* what;
    Request req;
  };
  const std::vector<Case> cases = {
      {"relayed /sessions", make_request("GET", "/sessions", {{"x-forwarded-for", "127.0.0.1"}})},
      {"an empty forwarding value counts", make_request("GET", "/sessions", {{"x-forwarded-for", ""}})},
      {"cf-connecting-ip", make_request("GET", "/info", {{"CF-Connecting-IP", "198.51.100.4"}})},
      {"forwarded", make_request("GET", "/info", {{"forwarded", "for=198.51.100.4"}})},
      {"a trailing slash", make_request("GET", "/health/", {{"x-forwarded-for", "1.2.3.4"}})},
      {"a plain GET of /e2e", make_request("GET", "/e2e", {{"x-forwarded-for", "1.2.3.4"}})},
      {"a mapped loopback peer", make_request("GET", "/sessions", {{"x-forwarded-for", "1.2.3.4"}},
                                              *PeerAddress::parse("::ffff:127.0.0.2"))},
      {"IPv6 loopback", make_request("GET", "/sessions", {{"x-forwarded-for", "1.2.3.4"}},
                                     *PeerAddress::parse("::1"))},
      {"channel in upper case", make_request("GET", "/sessions",
                                             {{"x-forwarded-for", "1"}, {"x-quarlo-channel", "E2E"},
                                              {"x-quarlo-peer", e2e_peer()}})},
      {"channel relay", make_request("GET", "/sessions",
                                     {{"x-forwarded-for", "1"}, {"x-quarlo-channel", "relay"},
                                      {"x-quarlo-peer", e2e_peer()}})},
      {"channel without a peer", make_request("GET", "/sessions",
                                              {{"x-forwarded-for", "1"}, {"x-quarlo-channel", "e2e"}})},
      {"another marker", make_request("GET", "/sessions",
                                      {{"x-forwarded-for", "1"}, {"x-quarlo-channel", "e2e"},
                                       {"x-quarlo-peer", std::string(32, '0') + " 203.0.113.7"}})},
      {"nothing after the marker", make_request("GET", "/sessions",
                                                {{"x-forwarded-for", "1"}, {"x-quarlo-channel", "e2e"},
                                                 {"x-quarlo-peer", e2e_peer("  ")}})},
      {"a peer value that is not text", make_request("GET", "/sessions",
                                                     {{"x-forwarded-for", "1"}, {"x-quarlo-channel", "e2e"},
                                                      {"x-quarlo-peer", e2e_peer("203.0.113.7\x01")}})},
  };
  for (const auto& c : cases) {
    auto v = relay_verdict(c.req);
    ASSERT_TRUE(v.answer.has_value()) << c.what;
    EXPECT_EQ(v.answer->status, 426u) << c.what;
    EXPECT_EQ(v.answer->content_type, "application/json") << c.what;
    EXPECT_EQ(v.answer->body, kE2eRequiredBody) << c.what;
    EXPECT_FALSE(v.answer->websocket_refusal.has_value()) << c.what;
    EXPECT_EQ(v.err, kRefusedHttpLine) << c.what;
  }
}

TEST_F(RelayCheck, RefusesRelayedUpgradesWithACloseFrameEchoingTheFirstSubprotocol) {
  struct Case {
    const char* what;
    Request req;
    std::optional<std::string> subprotocol;
  };
  const std::vector<Case> cases = {
      {"/ws, two offered", make_request("GET", "/ws", upgrade({{"x-forwarded-for", "1"},
                                                              {"Sec-WebSocket-Protocol", " sig.v1 , other"}})),
       "sig.v1"},
      {"/ws, none offered", make_request("GET", "/ws", upgrade({{"x-forwarded-for", "1"}})), std::nullopt},
      {"/ws, an empty first item", make_request("GET", "/ws", upgrade({{"x-forwarded-for", "1"},
                                                                      {"Sec-WebSocket-Protocol", " ,b"}})),
       std::nullopt},
      {"an upgrade to /health", make_request("GET", "/health", upgrade({{"x-forwarded-for", "1"}})),
       std::nullopt},
      {"upgrade value with blanks and capitals",
       make_request("GET", "/ws", {{"upgrade", "  WebSocket "}, {"x-forwarded-for", "1"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = relay_verdict(c.req);
    ASSERT_TRUE(v.answer.has_value()) << c.what;
    EXPECT_EQ(v.answer->status, 426u) << c.what;  // what a malformed upgrade gets
    EXPECT_EQ(v.answer->body, kE2eRequiredBody) << c.what;
    ASSERT_TRUE(v.answer->websocket_refusal.has_value()) << c.what;
    EXPECT_EQ(v.answer->websocket_refusal->subprotocol, c.subprotocol) << c.what;
    EXPECT_EQ(v.answer->websocket_refusal->close_code, 1008) << c.what;
    EXPECT_EQ(v.answer->websocket_refusal->close_reason, "e2e_required") << c.what;
    EXPECT_EQ(v.err, kRefusedWsLine) << c.what;
  }
}

TEST_F(RelayCheck, OnlyAllowInAnyCaseLetsRelayedPlaintextThrough) {
  const auto relayed = make_request("GET", "/sessions", {{"x-forwarded-for", "1"}});
  for (const char* value : {"allow", " Allow ", "ALLOW\t"}) {
    test::ScopedEnv env("QUARLO_RELAY_PLAINTEXT", value);
    EXPECT_FALSE(relay_verdict(relayed).answer.has_value()) << value;
  }
  for (const char* value : {"yes", "true", "", "refuse", "allowed", "al low"}) {
    test::ScopedEnv env("QUARLO_RELAY_PLAINTEXT", value);
    EXPECT_TRUE(relay_verdict(relayed).answer.has_value()) << value;
  }
}

TEST(AdminCheck, AdminPathsAnswerOnlyThisComputerDirectly) {
  test::ScopedEnv relay("QUARLO_RELAY_PLAINTEXT", std::nullopt);
  struct Case {
    const char* what;
    Request req;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"this computer", make_request("GET", "/admin/status", {}), false},
      {"/admin alone", make_request("GET", "/admin", {}, kLanPhone), true},
      {"a phone on the network", make_request("GET", "/admin/status", {}, kLanPhone), true},
      {"a forwarding header", make_request("GET", "/admin/status", {{"forwarded", ""}}), true},
      {"any channel header", make_request("GET", "/admin/status", {{"x-quarlo-channel", "x"}}), true},
      {"/administrator is not an admin path", make_request("GET", "/administrator", {}, kLanPhone), false},
      {"nor is a path that only contains it", make_request("GET", "/x/admin/y", {}, kLanPhone), false},
  };
  for (const auto& c : cases) {
    auto r = admin_check(c.req);
    EXPECT_EQ(r.has_value(), c.refused) << c.what;
    if (r) {
      EXPECT_EQ(r->status, 403u);
      EXPECT_EQ(r->body, R"({"error":"admin API is loopback-only"})");
    }
  }
}

// Both checks in their order, through the gate.
TEST(RequestGate, TheRelayCheckComesFirstThenTheAdminCheckThenTheRoute) {
  test::ScopedEnv relay("QUARLO_RELAY_PLAINTEXT", std::nullopt);
  AppState state("tok", DeviceTable{});
  int routed = 0;
  auto next = [&] {
    ++routed;
    return HttpResponse::empty(204);
  };
  auto through = [&](Request req) {
    testing::internal::CaptureStderr();
    auto r = request_gate(state, req, next);
    testing::internal::GetCapturedStderr();
    return r.status;
  };
  // Relayed plaintext to an admin path: the relay check answers.
  EXPECT_EQ(through(make_request("GET", "/admin/status", {{"x-forwarded-for", "1"}})), 426u);
  {
    // Allowed plaintext: the admin check still refuses it.
    test::ScopedEnv allow("QUARLO_RELAY_PLAINTEXT", "allow");
    EXPECT_EQ(through(make_request("GET", "/admin/status", {{"x-forwarded-for", "1"}})), 403u);
  }
  // The channel passes the relay check and not the admin check.
  EXPECT_EQ(through(make_request("GET", "/admin/status",
                                 {{"x-forwarded-for", "1"}, {"x-quarlo-channel", "e2e"},
                                  {"x-quarlo-peer", e2e_peer()}})),
            403u);
  EXPECT_EQ(routed, 0);
  EXPECT_EQ(through(make_request("GET", "/administrator",
                                 {{"x-forwarded-for", "1"}, {"x-quarlo-channel", "e2e"},
                                  {"x-quarlo-peer", e2e_peer()}})),
            204u);
  EXPECT_EQ(through(make_request("GET", "/admin/status", {})), 204u);
  EXPECT_EQ(routed, 2);
}

TEST(RequestGate, TheContextIsOpenForTheRouteAndDroppedWithTheAnswer) {
  AppState state("tok", DeviceTable{});
  Request req = make_request("GET", "/sessions", {});
  EXPECT_FALSE(req.ctx.is_open());
  bool open_inside = false;
  auto r = request_gate(state, req, [&] {
    open_inside = req.ctx.is_open() && !req.ctx.actor() && !req.ctx.auth_failure();
    return HttpResponse::empty(204);
  });
  EXPECT_EQ(r.status, 204u);
  EXPECT_TRUE(open_inside);
  EXPECT_FALSE(req.ctx.is_open());
}

TEST(RefusedRequestAudit, OnlyA403ToAnAuthenticatedCaller) {
  Request req = make_request("PUT", "/keep-awake?x=1", {});
  req.ctx = RequestContext::open_request();
  for (unsigned status : {403u, 401u, 404u, 200u}) {
    EXPECT_FALSE(refused_request_to_audit(req, HttpResponse::empty(status))) << status;
  }
  req.ctx.set_actor({"phone-1", "view"});
  EXPECT_EQ(refused_request_to_audit(req, HttpResponse::empty(403)),
            (RefusedRequest{"phone-1", "view", "PUT", "/keep-awake"}));
  for (unsigned status : {401u, 404u, 426u, 200u}) {
    EXPECT_FALSE(refused_request_to_audit(req, HttpResponse::empty(status))) << status;
  }
}

// ---- the real daemon ----

std::string python_client(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_process(argv);
  return r.out + (r.status == 0 ? "" : "exit " + std::to_string(r.status) + ": " + r.err);
}

TEST(RequestGateDaemon, RefusesRelayedPlaintextWithOneLinePerRefusal) {
  test::TempDir home;
  test::DaemonProcess d(home.path(), {.env = {{"QUARLO_RELAY_PLAINTEXT", std::nullopt}}});
  const Headers xff = {{"X-Forwarded-For", "127.0.0.1"}};

  auto refused = test::http_get(d.port(), "/sessions", xff);
  EXPECT_EQ(refused.status, 426);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_EQ(refused.body, kE2eRequiredBody);
  EXPECT_EQ(test::http_get(d.port(), "/health/", xff).status, 426);
  EXPECT_EQ(test::http_get(d.port(), "/e2e", xff).status, 426);
  // An upgrade the server's WebSocket handshake would not accept (no key):
  // the plain refusal.
  auto malformed = test::http_get(d.port(), "/ws",
                                  {{"x-forwarded-for", "1"}, {"Upgrade", "websocket"},
                                   {"Connection", "Upgrade"}});
  EXPECT_EQ(malformed.status, 426);
  EXPECT_EQ(malformed.body, kE2eRequiredBody);

  // Exempt, and not relayed at all.
  EXPECT_EQ(test::http_get(d.port(), "/health", xff).body, R"({"ok":true})");
  EXPECT_EQ(test::http_get(d.port(), "/sessions").status, 401);

  ASSERT_TRUE(d.wait_err(kRefusedHttpLine, 3));
  ASSERT_TRUE(d.wait_err(kRefusedWsLine, 1));
  EXPECT_EQ(d.err(), std::string(kRefusedHttpLine) + std::string(kRefusedHttpLine) +
                         std::string(kRefusedHttpLine) + std::string(kRefusedWsLine));
}

// An independent WebSocket client (Debian's python3-websockets).
constexpr const char* kWebSocketClient = R"(
import asyncio, sys
import websockets

async def main(port, path, relayed):
    headers = {"X-Forwarded-For": "127.0.0.1"} if relayed == "1" else {}
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}{path}",
                                      subprotocols=["sig.v1", "other"],
                                      extra_headers=headers, open_timeout=20) as ws:
            print("open", ws.subprotocol)
            try:
                await asyncio.wait_for(ws.recv(), 20)
                print("message")
            except websockets.exceptions.ConnectionClosed as e:
                print("closed", e.code, e.reason)
    except websockets.exceptions.InvalidStatusCode as e:
        print("status", e.status_code)

asyncio.run(main(*sys.argv[1:]))
)";

TEST(RequestGateDaemon, ARelayedWebSocketIsAcceptedThenClosedWith1008) {
  test::TempDir home;
  test::DaemonProcess d(home.path(), {.env = {{"QUARLO_RELAY_PLAINTEXT", std::nullopt}}});
  const std::string port = std::to_string(d.port());
  EXPECT_EQ(python_client(kWebSocketClient, {port, "/ws", "1"}), "open sig.v1\nclosed 1008 e2e_required\n");
  EXPECT_EQ(python_client(kWebSocketClient, {port, "/health", "1"}),
            "open sig.v1\nclosed 1008 e2e_required\n");
  // /e2e passes the gate: its route opens the socket (choosing no
  // subprotocol) and, with no hello coming, drops it after the hello time
  // without a close frame.
  EXPECT_EQ(python_client(kWebSocketClient, {port, "/e2e", "1"}), "open None\nclosed 1006 \n");
  // Not relayed: the gate lets it on to the route, which opens the socket
  // and asks for the device's proof.
  EXPECT_EQ(python_client(kWebSocketClient, {port, "/ws", "0"}), "open sig.v1\nmessage\n");
  EXPECT_TRUE(d.wait_err(kRefusedWsLine, 2));
  EXPECT_EQ(d.err(), std::string(kRefusedWsLine) + std::string(kRefusedWsLine));

  // With plaintext relaying allowed, nothing is refused.
  test::TempDir home2;
  test::DaemonProcess allowing(home2.path(), {.env = {{"QUARLO_RELAY_PLAINTEXT", " Allow "}}});
  EXPECT_EQ(python_client(kWebSocketClient, {std::to_string(allowing.port()), "/ws", "1"}),
            "open sig.v1\nmessage\n");
  EXPECT_EQ(test::http_get(allowing.port(), "/sessions", {{"x-forwarded-for", "1"}}).status, 401);
  EXPECT_EQ(allowing.err(), "");
}

// A phone on the local network (a network namespace of our own) is never
// relayed, forwarding headers or not; the admin routes still refuse it.
TEST(RequestGateDaemon, APeerOnTheNetworkIsNeverTreatedAsRelayed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
  test::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "could not make a network namespace here";
  test::TempDir home;
  test::DaemonProcess d(home.path(), {.env = {{"QUARLO_BIND_HOST", ns.host_ip()},
                                              {"QUARLO_RELAY_PLAINTEXT", std::nullopt}}});
  const std::uint16_t port = d.port();
  const std::string host = ns.host_ip();
  auto text = ns.run_inside([&] {
    std::string out;
    struct Call {
      const char* target;
      Headers headers;
    };
    const std::vector<Call> calls = {
        {"/sessions", {{"x-forwarded-for", "203.0.113.9"}}},
        {"/health", {{"x-forwarded-for", "203.0.113.9"}}},
        {"/admin/status", {}},
        {"/admin/config", {{"x-forwarded-for", "203.0.113.9"}}},
    };
    for (const auto& c : calls) {
      try {
        auto r = test::http_call(port, {.target = c.target, .headers = c.headers, .host = host});
        out += std::to_string(r.status) + " " + r.body + "\n";
      } catch (const std::exception& e) {
        out += std::string("failed: ") + e.what() + "\n";
      }
    }
    return out;
  });
  EXPECT_EQ(text,
            "401 {\"error\":\"unauthorized\"}\n"
            "200 {\"ok\":true}\n"
            "403 {\"error\":\"admin API is loopback-only\"}\n"
            "403 {\"error\":\"admin API is loopback-only\"}\n");
  EXPECT_EQ(d.err(), "");
}

}  // namespace
}  // namespace quarlo
