// POST /preview-token and the preview proxy's listener, in this process:
// the token route through the daemon's route table with signed requests,
// then raw bytes written to the preview listener and read back, against
// development servers written here that record every request and count
// connections (and python3's http.server and websockets where a real one
// matters).
#include "preview/preview_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "auth/device_store.h"
#include "daemon/server.h"
#include "lib/spawn.h"
#include "preview/preview_state.h"
#include "server/app_state.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/fake_time.h"
#include "support/http_client.h"
#include "support/preview_harness.h"
#include "support/preview_loop.h"
#include "support/raw_upstream.h"
#include "support/relay_harness.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using test::RawReply;
using test::RawRequest;
using test::RawUpstream;

constexpr std::uint8_t kPhoneSeed = test::kPreviewPhoneSeed, kOperatorSeed = test::kPreviewOperatorSeed;
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\npreview: unauthorized";
const std::string kNoTarget =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n"
    "Connection: close\r\n\r\npreview: no target port set";
const std::string kUnreachable =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 29\r\n"
    "Connection: close\r\n\r\npreview: upstream unreachable";

RawReply ok(const std::string& body, const std::string& type = "text/plain") {
  return {"HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body};
}

class PreviewProxyTest : public testing::Test {
 protected:
  PreviewState& preview() { return h_.preview(); }
  HttpResponse token_call(const std::string& body, const std::string& device = "phone-1",
                          std::uint8_t seed = kPhoneSeed) {
    return h_.token_call(body, device, seed);
  }
  std::string token(std::uint16_t port, const std::string& extra = "") {
    std::string t = h_.token(port, extra);
    listener_ = h_.listener();
    return t;
  }
  std::string exchange(const std::string& bytes) { return h_.exchange(bytes); }

  test::PreviewHarness h_;
  test::FakeTime& time_ = h_.time();
  AppState* state_ = &h_.state();
  Router* router_ = &h_.router();
  std::uint16_t listener_ = 0;
};

// ---- the token route ----

TEST_F(PreviewProxyTest, TokenReplyListenerAndRetargeting) {
  auto first = token_call(R"({"port":3000})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::uint16_t p = state_->preview_listener_port.load();
  ASSERT_NE(p, 0);
  const std::regex shape(R"(\{"allow":\[3000,3001,4200,4321,5173,8000,8080\],"previewPort":)" +
                         std::to_string(p) + R"(,"previewTunnel":null,"token":"[A-Za-z0-9_-]{24}"\})");
  EXPECT_TRUE(std::regex_match(first.body, shape)) << first.body;
  EXPECT_EQ(preview().target_port.load(), 3000);
  const std::string t1 = json::Json::parse(first.body)["token"];

  RawUpstream up([](const RawRequest&) { return ok("3001 here"); });
  const std::string t2 = token(up.port());
  EXPECT_NE(t1, t2);
  EXPECT_EQ(listener_, p) << "the listener is never rebound";
  // Every token reaches the new target.
  for (const auto& t : {t1, t2}) {
    const std::string got =
        exchange("GET /x HTTP/1.1\r\nHost: h\r\nCookie: pv=" + t + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(got.find("3001 here"), std::string::npos) << got;
  }

  Request status;
  status.method = "GET";
  status.target = "/admin/status";
  status.peer = *PeerAddress::parse("127.0.0.1");
  status.headers.add("Authorization", "Bearer admin-token");
  auto s = router_->handle(status);
  EXPECT_NE(s.body.find("\"previewPort\":" + std::to_string(p)), std::string::npos) << s.body;
}

TEST_F(PreviewProxyTest, ConcurrentFirstCallsBindOneListener) {
  std::vector<std::future<HttpResponse>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return token_call(R"({"port":3000})"); }));
  std::set<std::uint16_t> ports;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_EQ(r.status, 200u) << r.body;
    ports.insert(json::Json::parse(r.body)["previewPort"].get<std::uint16_t>());
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(PreviewProxyTest, TokenRefusals) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;  // exact, or the start of a plain-text one
  };
  const std::vector<Case> cases = {
      {R"({"port":0})", 400, R"j({"error":"invalid port 0 (expected 1-65535)"})j"},
      {R"({"port":70000})", 422, shape},
      {R"({"port":"x"})", 422, shape},
      {R"({"port":3000,"rewriteOrigin":7})", 422, shape},
      {R"({})", 422, shape},
  };
  for (const auto& c : cases) {
    auto r = token_call(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << c.body << " -> " << r.body;
  }
  EXPECT_EQ(preview().target_port.load(), 0) << "nothing refused retargets";

  auto blank_host = token_call(R"({"port":3000,"rewriteOrigin":"a b"})");
  EXPECT_EQ(blank_host.status, 400u);
  EXPECT_EQ(blank_host.body, R"({"error":"rewriteOrigin must be a host, e.g. example.local"})");
  EXPECT_EQ(preview().target_port.load(), 3000) << "the target moved before the refusal";

  const std::string blanks = token(3001, R"(,"rewriteOrigin":"   ")");
  EXPECT_EQ(preview().valid_grant(blanks)->rewrite_host, std::nullopt);
  const std::string null_origin = token(3001, R"(,"rewriteOrigin":null)");
  EXPECT_EQ(preview().valid_grant(null_origin)->rewrite_host, std::nullopt);
  const std::string dev = token(3001, R"(,"rewriteOrigin":"https://Dev.Local:8080/x")");
  EXPECT_EQ(preview().valid_grant(dev)->rewrite_host, "Dev.Local");

  auto op = token_call(R"({"port":3000})", "operator", kOperatorSeed);
  EXPECT_EQ(op.status, 403u);
  EXPECT_EQ(op.body, R"({"error":"role: web preview not permitted"})");

  // The daemon's own port and the listener's are refused, the target kept.
  state_->listen_port = 45001;
  for (std::uint16_t own : {std::uint16_t{45001}, listener_}) {
    auto r = token_call(R"({"port":)" + std::to_string(own) + "}");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"invalid port )" + std::to_string(own) + R"j( (Quarlo's own port)"})j");
    EXPECT_EQ(preview().target_port.load(), 3001);
  }
  // Unsigned: 401 before anything.
  Request bare;
  bare.method = "POST";
  bare.target = "/preview-token";
  bare.peer = *PeerAddress::parse("192.168.1.20");
  bare.headers.add("Content-Type", "application/json");
  bare.body = R"({"port":3000})";
  auto r = router_->handle(bare);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
}

TEST(PreviewListenPort, ABusyPortAnswers503UntilItIsFree) {
  test::TempHome home;
  test::ScopedEnv bind("QUARLO_BIND_HOST", "127.0.0.1");
  // Something already listens on the configured preview port.
  auto blocker = std::make_unique<RawUpstream>([](const RawRequest&) { return RawReply{}; });
  const std::uint16_t busy = blocker->port();
  DeviceTable t;
  t.devices["phone-1"] = test::signing_device("phone-1", kPhoneSeed);
  AppStateOptions o;
  o.settings.preview_port = busy;
  auto state = std::make_shared<AppState>("admin-token", std::move(t), std::move(o));
  Router router = build_router(state);
  auto call = [&] {
    Request req;
    req.method = "POST";
    req.target = "/preview-token";
    req.peer = *PeerAddress::parse("192.168.1.20");
    for (auto& [n, v] : test::DeviceKey(kPhoneSeed).signed_headers(
             "phone-1", "POST", "/preview-token", test::now_ms_text(), test::next_nonce()))
      req.headers.add(n, v);
    req.headers.add("Content-Type", "application/json");
    req.body = R"({"port":3000})";
    return router.handle(req);
  };
  testing::internal::CaptureStderr();
  auto refused = call();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"error":"Web preview could not start on your computer. Try again."})");
  EXPECT_EQ(err, "preview: proxy could not start: Address already in use\n");
  EXPECT_EQ(preview_state(*state).grant_count(), 0u);
  EXPECT_EQ(active_preview_port(*state), 0);

  blocker.reset();
  auto bound = call();
  ASSERT_EQ(bound.status, 200u) << bound.body;
  EXPECT_EQ(json::Json::parse(bound.body)["previewPort"], busy);
  EXPECT_EQ(active_preview_port(*state), busy);
}

// ---- authorisation and the redirect ----

TEST_F(PreviewProxyTest, TheQueryTokenBecomesACookie) {
  RawUpstream up([](const RawRequest& r) { return ok("page " + r.head.substr(0, r.head.find("\r\n"))); });
  const std::string t = token(up.port());
  test::HttpConnection c("127.0.0.1", listener_);
  ASSERT_TRUE(c.send("GET /app?pt=" + t + "&x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string want = "HTTP/1.1 302 Found\r\nLocation: /app?x=1\r\nSet-Cookie: pv=" + t +
                           "; Path=/; HttpOnly; SameSite=Lax\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(test::read_exactly(c.fd(), want.size()), want);
  // Kept open: the browser asks again with the cookie on the same connection.
  ASSERT_TRUE(c.send("GET /app?x=1 HTTP/1.1\r\nHost: h\r\nCookie: pv=" + t + "\r\n\r\n"));
  auto page = c.read_reply();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "page GET /app?x=1 HTTP/1.1");

  EXPECT_EQ(exchange("GET /app?pt=" + t + " HTTP/1.1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 302 Found\r\nLocation: /app\r\nSet-Cookie: pv=" + t +
                "; Path=/; HttpOnly; SameSite=Lax\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // From a loopback peer, x-forwarded-proto https makes the cookie Secure.
  EXPECT_EQ(exchange("GET /?pt=" + t + " HTTP/1.0\r\nX-Forwarded-Proto: HTTPS\r\n\r\n"),
            "HTTP/1.1 302 Found\r\nLocation: /\r\nSet-Cookie: pv=" + t +
                "; Path=/; HttpOnly; SameSite=Lax; Secure\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
  // Only the last pt piece counts; empty pieces go, the others stay.
  const std::string t2 = token(up.port());
  const std::string got =
      exchange("GET /?a&&pt=" + t + "&pt=" + t2 + "&b HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 302 Found\r\nLocation: /?a&b\r\nSet-Cookie: pv=" + t2 + ";"))
      << got;
  EXPECT_EQ(exchange("GET /?a&pt=nope&pt=" + t2 + " HTTP/1.1\r\nConnection: close\r\n\r\n")
                .substr(0, 18),
            "HTTP/1.1 302 Found");
  EXPECT_EQ(exchange("GET /?pt=" + t2 + "&pt=nope HTTP/1.1\r\n\r\n"), kUnauthorized);
}

TEST_F(PreviewProxyTest, TheProxysOwnAnswers) {
  RawUpstream up([](const RawRequest&) { return ok("fine"); });
  const std::string t = token(up.port());
  const std::string expired = token(up.port());
  time_.advance(1800s - 1ms);
  const std::string fresh = token(up.port());
  time_.advance(1ms);  // `expired` is now exactly 1800 s old
  const std::vector<std::string> refused = {
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /?pt=unknown HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nCookie: pv=" + expired + "\r\n\r\n",
      "GET /?pt=bad HTTP/1.1\r\nCookie: pv=" + fresh + "\r\n\r\n",
      "GET / HTTP/1.1\r\nCookie: pv=bad; pv=" + fresh + "\r\n\r\n",
      "GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: pv=bad\r\nCookie: pv=" + fresh + "\r\n\r\n",
      "GET\r\nCookie: pv=" + fresh + "\r\n\r\n",
      "GET  HTTP/1.1\r\nCookie: pv=" + fresh + "\r\n\r\n",
      std::string(kMaxHeadBytes + 1, 'a'),
  };
  for (const auto& bytes : refused) EXPECT_EQ(exchange(bytes), kUnauthorized) << bytes.substr(0, 60);
  // A connection that ends before its first head is complete.
  {
    auto fd = test::connect_to("127.0.0.1", listener_);
    ASSERT_TRUE(write_all(fd.get(), "GET / HT", 8));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(test::read_to_end(fd.get()), kUnauthorized);
  }
  // A valid cookie, and the pv piece found among others.
  EXPECT_NE(exchange("GET / HTTP/1.1\r\nCookie: a=1;  pv=" + fresh + " ; b=2\r\nConnection: close\r\n\r\n")
                .find("fine"),
            std::string::npos);

  preview().target_port = 0;
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nCookie: pv=" + fresh + "\r\n\r\n"), kNoTarget);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), kUnauthorized);

  preview().target_port = test::free_loopback_port();
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nCookie: pv=" + fresh + "\r\n\r\n"), kUnreachable);
  // Never to the daemon's own port, nor to the listener itself.
  state_->listen_port = up.port();
  preview().target_port = up.port();
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nCookie: pv=" + fresh + "\r\n\r\n"), kUnreachable);
  preview().target_port = listener_;
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nCookie: pv=" + fresh + "\r\n\r\n"), kUnreachable);
  EXPECT_EQ(up.connections(), 1u);
}

class PreviewProxyTimers : public PreviewProxyTest {
 protected:
  PreviewProxyTimers() {
    preview().proxy_settings.first_head_limit = 300ms;
    preview().proxy_settings.later_head_limit = 300ms;
  }
};

TEST_F(PreviewProxyTimers, SilentConnectionsAreCutOff) {
  const std::string t = token(3000);
  // After a redirect on a kept connection, nothing more: a silent close.
  auto kept = test::connect_to("127.0.0.1", listener_);
  const std::string get = "GET /?pt=" + t + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(write_all(kept.get(), get.data(), get.size()));
  const std::string redirect = test::read_to_end(kept.get());
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 302 Found")) << redirect;
  EXPECT_TRUE(redirect.ends_with("Content-Length: 0\r\n\r\n")) << "nothing after the redirect";
  // A new connection that says nothing gets the 401.
  auto silent = test::connect_to("127.0.0.1", listener_);
  EXPECT_EQ(test::read_to_end(silent.get()), kUnauthorized);
  // Half a head is no better.
  auto slow = test::connect_to("127.0.0.1", listener_);
  ASSERT_TRUE(write_all(slow.get(), "GET / HTTP/1.1\r\n", 16));
  EXPECT_EQ(test::read_to_end(slow.get()), kUnauthorized);
}

TEST_F(PreviewProxyTest, AtMost512ClientConnectionsAreOpen) {
  token(3000);
  std::vector<UniqueFd> open;
  for (int i = 0; i < 512; ++i) open.push_back(test::connect_to("127.0.0.1", listener_));
  ASSERT_TRUE(test::wait_until([&] { return preview().open_connections.load() == 512; }));
  auto extra = test::connect_to("127.0.0.1", listener_);
  EXPECT_TRUE(test::peer_closed(extra.get())) << "the 513th is closed at once";
  EXPECT_EQ(test::read_to_end(extra.get()), "");
  open.pop_back();
  ASSERT_TRUE(test::wait_until([&] { return preview().open_connections.load() == 511; }));
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), kUnauthorized) << "room again";
}

// ---- the streamed exchange ----

TEST_F(PreviewProxyTest, StreamedRequestsGoUpstreamWithTheirConnectionClosed) {
  RawUpstream up([](const RawRequest&) { return ok("done"); });
  const std::string t = token(up.port());
  const std::string p = std::to_string(up.port());
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  const std::string got = exchange(
      "POST /up HTTP/1.1\r\nHost: phone.example\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5"
      "\r\n  , max=9\r\nProxy-Connection: keep-alive\r\nTransfer-Encoding: chunked\r\nCookie: pv=" +
      t + "\r\n\r\n" + body + "GET /next HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  ASSERT_TRUE(up.wait_requests(2));
  EXPECT_EQ(up.received_on(1),
            "POST /up HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" + p +
                "\r\nTransfer-Encoding: chunked\r\nCookie: pv=" + t + "\r\n\r\n" + body +
                "GET /next HTTP/1.1\r\n\r\n")
      << "the bytes after the head, the pipelined request too, follow unchanged";

  // With a public origin and an origin pair: identity, and the origins
  // pointed at the development server; two Host lines become one.
  const std::string dev = token(up.port(), R"(,"rewriteOrigin":"dev.local")");
  exchange("PUT /x HTTP/1.1\r\nHost: phone.example\r\nOrigin: http://PHONE.example\r\n"
           "Referer: http://phone.example/page?q\r\nAccept-Encoding: gzip,\r\n br\r\nHost: other\r\n"
           "accept-encoding: x\r\nTransfer-Encoding: chunked\r\nCookie: pv=" +
           dev + "\r\n\r\n0\r\n\r\n");
  ASSERT_TRUE(up.wait_requests(3));
  EXPECT_EQ(up.requests()[2].head,
            "PUT /x HTTP/1.1\r\nConnection: close\r\nAccept-Encoding: identity\r\nHost: 127.0.0.1:" + p +
                "\r\nOrigin: http://127.0.0.1:" + p + "\r\nReferer: http://127.0.0.1:" + p +
                "/page?q\r\nTransfer-Encoding: chunked\r\nCookie: pv=" + dev + "\r\n\r\n");

  // Without a Host line the proxy's comes first of the request's own.
  exchange("POST /nohost HTTP/1.1\r\nTransfer-Encoding: chunked\r\nCookie: pv=" + t +
           "\r\n\r\n0\r\n\r\n");
  ASSERT_TRUE(up.wait_requests(4));
  EXPECT_EQ(up.requests()[3].head, "POST /nohost HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" +
                                       p + "\r\nTransfer-Encoding: chunked\r\nCookie: pv=" + t +
                                       "\r\n\r\n");
  // An upgrade keeps its own Connection line.
  exchange("GET /ws HTTP/1.1\r\nHost: phone.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Cookie: pv=" + t + "\r\n\r\n");
  ASSERT_TRUE(up.wait_requests(5));
  EXPECT_EQ(up.requests()[4].head, "GET /ws HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: 127.0.0.1:" +
                                       p + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nCookie: pv=" +
                                       t + "\r\n\r\n");
}

TEST_F(PreviewProxyTest, AStreamedPostWithAQueryTokenGetsTheCookieOnItsAnswer) {
  RawUpstream up([](const RawRequest&) {
    return RawReply{"HTTP/1.1 201 Created\r\nSet-Cookie: s=1; Secure\r\nContent-Length: 2\r\n\r\nok"};
  });
  const std::string t = token(up.port());
  const std::string got = exchange("POST /form?pt=" + t + "&a=1 HTTP/1.1\r\nHost: h\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 201 Created\r\nSet-Cookie: s=1\r\nContent-Length: 2\r\nSet-Cookie: pv=" +
                     t + "; Path=/; HttpOnly; SameSite=Lax\r\n\r\nok");
  ASSERT_TRUE(up.wait_requests(1));
  EXPECT_TRUE(up.requests()[0].head.starts_with("POST /form?a=1 HTTP/1.1\r\n"));
}

TEST_F(PreviewProxyTest, AnUpstreamThatClosesInItsHeadStillDeliversWhatItSent) {
  RawUpstream up([](const RawRequest&) { return RawReply{"HTTP/1.1 200 OK\r\nX-Part", true}; });
  const std::string t = token(up.port());
  EXPECT_EQ(exchange("GET /a HTTP/1.1\r\nHost: phone.example\r\nTransfer-Encoding: chunked\r\n"
                     "Cookie: pv=" + t + "\r\n\r\n0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nX-Part");
}

TEST_F(PreviewProxyTest, AWebSocketUpgradeIsRelayedBothWays) {
  test::TempDir dir;
  test::put_file(dir.file("echo.py"),
                 "import asyncio, sys, websockets\n"
                 "async def echo(ws):\n"
                 "    async for m in ws:\n"
                 "        await ws.send(m)\n"
                 "async def main():\n"
                 "    async with websockets.serve(echo, '127.0.0.1', int(sys.argv[1])):\n"
                 "        print('ready', flush=True)\n"
                 "        await asyncio.Future()\n"
                 "asyncio.run(main())\n");
  const std::uint16_t port = test::free_loopback_port();
  test::BackgroundProgram echo({"/usr/bin/python3", dir.file("echo.py"), std::to_string(port)}, "ready");
  const std::string t = token(port);
  auto fd = test::connect_to("127.0.0.1", listener_);
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nHost: phone.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nCookie: pv=" +
      t + "\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), upgrade.data(), upgrade.size()));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string more = test::read_exactly(fd.get(), 1);
    ASSERT_FALSE(more.empty()) << head;
    head += more;
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  // A masked text frame "hello" goes up; the echo comes back unmasked.
  const unsigned char mask[4] = {1, 2, 3, 4};
  std::string frame = "\x81\x85";
  frame.append(reinterpret_cast<const char*>(mask), 4);
  const std::string text = "hello";
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  ASSERT_TRUE(write_all(fd.get(), frame.data(), frame.size()));
  EXPECT_EQ(test::read_exactly(fd.get(), 7), "\x81\x05hello");
  // A close frame ends it; the proxy closes the connection at the end.
  const std::string close_frame = std::string("\x88\x80", 2) + std::string(reinterpret_cast<const char*>(mask), 4);
  ASSERT_TRUE(write_all(fd.get(), close_frame.data(), close_frame.size()));
  test::read_to_end(fd.get());
  EXPECT_TRUE(test::peer_closed(fd.get()));
}

// ---- rewriting through the proxy ----

TEST_F(PreviewProxyTest, PagesOfARealServerArePointedAtThePublicAddress) {
  test::TempDir site;
  test::put_file(site.file("page.html"),
                 "<html><a href=\"http://localhost:3000/x\">1</a><a href=\"http://localhost:3000/x\">2</a>"
                 "<a href=\"http://localhost:3000/x\">3</a><a href=\"http://localhost:3000/x\">4</a></html>");
  test::put_file(site.file("data.json"), R"({"u":"http:\/\/localhost:3000\/a"})");
  const std::uint16_t port = test::free_loopback_port();
  test::BackgroundProgram server({"/usr/bin/python3", "-u", "-m", "http.server", std::to_string(port), "--bind",
                "127.0.0.1", "--directory", site.path()},
               "Serving HTTP");
  const std::string t = token(port);
  const std::string page = exchange("GET /page.html HTTP/1.1\r\nHost: phone.example:8443\r\nCookie: pv=" +
                                    t + "\r\nConnection: close\r\n\r\n");
  const auto body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            "<html><a href=\"http://phone.example:8443/x\">1</a><a href=\"http://phone.example:8443/x\">2</a>"
            "<a href=\"http://phone.example:8443/x\">3</a><a href=\"http://phone.example:8443/x\">4</a></html>");
  EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(preview().valid_grant(t)->learned_host, "localhost");
  const std::string json = exchange("GET /data.json HTTP/1.1\r\nHost: phone.example:8443\r\nCookie: pv=" +
                                    t + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(json.ends_with(R"({"u":"http:\/\/phone.example:8443\/a"})")) << json;
}

// ---- the relay's preview surface ----

TEST_F(PreviewProxyTest, TheRelaysPreviewSurfaceReachesTheListener) {
  test::RelayHarness tunnel({.port = 1, .preview_port_source = [this] {
                               return active_preview_port(*state_);
                             }});
  tunnel.execute(R"({"type":"ws_open","streamId":"s","url":"/","surface":"preview"})");
  EXPECT_EQ(tunnel.next(),
            R"({"type":"ws_close","streamId":"s","code":1013,"reason":"preview: not started"})");

  RawUpstream up([](const RawRequest& r) {
    return ok("relayed " + r.header("host").value_or("?"), "text/plain");
  });
  const std::string t = token(up.port());
  tunnel.execute(R"({"type":"http_req","reqId":"r","method":"GET","url":"/page","surface":"preview","headers":{"cookie":"pv=)" +
                 t + R"(","x-forwarded-host":"m-abc--pv.relay.example"}})");
  auto answer = tunnel.next_json();
  EXPECT_EQ(answer["status"], 200) << answer.dump();
  EXPECT_EQ(answer["body"], "relayed 127.0.0.1:" + std::to_string(up.port()));
}

}  // namespace
}  // namespace quarlo
