// The preview proxy's buffered exchange, as raw-socket transcripts against
// development servers written here: kept upstream connections, the body
// size that chooses the exchange, retries, TLS discovery through a server
// that answers plain HTTP with a 400 naming HTTPS, informational answers,
// redirects to the very address a request came in on, and which
// connection stays open after which answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "lib/utf8.h"
#include "preview/preview_proxy.h"
#include "preview/preview_rewrite.h"
#include "preview/preview_state.h"
#include "support/http_client.h"
#include "support/net_namespace.h"
#include "support/preview_harness.h"
#include "support/preview_loop.h"
#include "support/raw_upstream.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using test::RawReply;
using test::RawRequest;
using test::RawUpstream;

RawReply ok(const std::string& body, const std::string& type = "text/plain") {
  return {"HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body};
}

// The request line of a recorded request.
std::string line_of(const RawRequest& r) { return r.head.substr(0, r.head.find("\r\n")); }

class BufferedExchange : public testing::Test {
 protected:
  std::string get(const std::string& target, const std::string& token,
                  const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: phone.example\r\nCookie: pv=" + token + "\r\n" +
           extra + "\r\n";
  }
  // First, before any thread: the tests count their upstream's connections,
  // and other tests' processes may connect to a loopback port they had seen
  // free (a port listing's probes, a "nothing listens here" check).
  test::PrivateLoopbackNetwork net_;
  test::PreviewHarness h_;
};

// ---- kept connections ----

TEST_F(BufferedExchange, KeepAliveGetsShareOneUpstreamConnection) {
  RawUpstream up([](const RawRequest& r) { return ok(line_of(r)); });
  const std::string t = h_.token(up.port());
  test::HttpConnection c("127.0.0.1", h_.listener());
  for (const char* path : {"/a", "/b"}) {
    ASSERT_TRUE(c.send(get(path, t, "Connection: keep-alive\r\n")));
    EXPECT_EQ(c.read_reply().body, std::string("GET ") + path + " HTTP/1.1");
  }
  EXPECT_EQ(up.connections(), 1u);
  for (const auto& r : up.requests()) {
    const auto lines = r.header_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Connection: keep-alive"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Connection: close"), lines.end());
  }
}

TEST_F(BufferedExchange, APostDropsTheKeptConnectionAndARetargetToo) {
  RawUpstream a([](const RawRequest& r) { return ok("a " + line_of(r)); });
  RawUpstream b([](const RawRequest& r) { return ok("b " + line_of(r)); });
  const std::string t = h_.token(a.port());
  test::HttpConnection c("127.0.0.1", h_.listener());
  ASSERT_TRUE(c.send(get("/1", t)));
  EXPECT_EQ(c.read_reply().body, "a GET /1 HTTP/1.1");
  ASSERT_TRUE(c.send("POST /2 HTTP/1.1\r\nCookie: pv=" + t + "\r\nContent-Length: 2\r\n\r\nhi"));
  EXPECT_EQ(c.read_reply().body, "a POST /2 HTTP/1.1");
  ASSERT_TRUE(c.send(get("/3", t)));
  EXPECT_EQ(c.read_reply().body, "a GET /3 HTTP/1.1");
  EXPECT_EQ(a.connections(), 2u) << "GET, POST, GET: the POST took a new one, the GET kept it";
  EXPECT_EQ(a.requests()[1].body, "hi");

  h_.token(b.port());
  ASSERT_TRUE(c.send(get("/4", t)));
  EXPECT_EQ(c.read_reply().body, "b GET /4 HTTP/1.1");
  EXPECT_EQ(a.connections(), 2u);
  EXPECT_EQ(b.connections(), 1u);
}

// ---- which exchange ----

TEST_F(BufferedExchange, TheBodySizeAndHeadersChooseTheExchange) {
  RawUpstream up([](const RawRequest&) { return ok("x"); });
  const std::string t = h_.token(up.port());
  // Held bodies go up with the client's own Connection line; streamed ones
  // with "Connection: close" first and no other.
  auto connection_lines = [&](std::size_t n) {
    EXPECT_TRUE(up.wait_requests(n));
    std::vector<std::string> lines;
    const auto all = up.requests()[n - 1].header_lines();
    for (const auto& l : all)
      if (l.starts_with("Connection:")) lines.push_back(l);
    if (!all.empty() && all[0] == "Connection: close") lines.insert(lines.begin(), "(first)");
    return lines;
  };
  const std::vector<std::string> held = {"Connection: keep-alive"};
  const std::vector<std::string> streamed = {"(first)", "Connection: close"};
  auto post = [&](const std::string& headers, const std::string& body) {
    return h_.exchange("POST /p HTTP/1.1\r\nConnection: keep-alive\r\nCookie: pv=" + t + "\r\n" +
                       headers + "\r\n" + body);
  };
  std::size_t n = 0;
  post("Content-Length: 1048576\r\n", std::string(1048576, 'b'));
  EXPECT_EQ(connection_lines(++n), held);
  post("Content-Length: 1048577\r\n", std::string(1048577, 'b'));
  EXPECT_EQ(connection_lines(++n), streamed);
  post("Content-Length: +5\r\n", "12345");
  EXPECT_EQ(connection_lines(++n), held);
  const std::vector<std::pair<std::string, std::string>> others = {
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"Expect: 100-continue\r\nContent-Length: 1\r\n", "x"},
      {"Content-Length: 1\r\nContent-Length: 1\r\n", "x"},
      {"Content-Length: -1\r\n", ""},
  };
  for (const auto& [headers, body] : others) {
    post(headers, body);
    EXPECT_EQ(connection_lines(++n), streamed) << headers;
  }
  // An upgrade is streamed too, keeping its own Connection line.
  post("Upgrade: h2c\r\nContent-Length: 1\r\n", "x");
  EXPECT_EQ(connection_lines(++n), held);
  EXPECT_EQ(up.connections(), n) << "every exchange here on a connection of its own";
}

// ---- retries ----

TEST_F(BufferedExchange, AKeptConnectionTheServerClosedIsRetriedOnANewOne) {
  RawUpstream up([](const RawRequest& r) { return ok(line_of(r)); });
  const std::string t = h_.token(up.port());
  test::HttpConnection c("127.0.0.1", h_.listener());
  ASSERT_TRUE(c.send(get("/1", t)));
  EXPECT_EQ(c.read_reply().body, "GET /1 HTTP/1.1");
  // The kept connection, once the server waits on it again.
  ASSERT_TRUE(test::wait_until([&] { return up.close_idle() == 1; }));
  ASSERT_TRUE(c.send(get("/2", t)));
  EXPECT_EQ(c.read_reply().body, "GET /2 HTTP/1.1");
  EXPECT_EQ(up.connections(), 2u);
}

TEST_F(BufferedExchange, FailuresWithoutAnAnswerCloseTheClientSilently) {
  RawUpstream up([](const RawRequest&) { return RawReply{"", false, true}; });
  const std::string t = h_.token(up.port());
  EXPECT_EQ(h_.exchange("POST /p HTTP/1.1\r\nCookie: pv=" + t + "\r\nContent-Length: 1\r\n\r\nx"), "");
  EXPECT_EQ(up.connections(), 1u) << "a POST is not retried";
  // A GET spends its retry on one TLS probe, which finds no TLS server.
  EXPECT_EQ(h_.exchange(get("/g", t)), "");
  EXPECT_EQ(up.connections(), 3u) << "the attempt and the probe";
  EXPECT_FALSE(h_.preview().tls_bridge_port(up.port()));
}

// ---- TLS discovery ----

TEST_F(BufferedExchange, AServerThatSpeaksOnlyHttpsIsFoundAndBridged) {
  const std::string hint_body = "<html>The plain HTTP request was sent to HTTPS port</html>";
  auto options = [&](std::uint16_t port) {
    return test::TlsTestServer::Options{
        .answer = [](const std::string& head) {
          return ok("secure " + head.substr(0, head.find("\r\n"))).bytes;
        },
        .plain_answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(hint_body.size()) + "\r\nConnection: close\r\n\r\n" + hint_body,
        .port = port};
  };
  auto server = std::make_unique<test::TlsTestServer>(options(0));
  const std::uint16_t port = server->port();
  const std::string t = h_.token(port);

  // A POST is never retried: the 400 is passed on as it came.
  const std::string refused = h_.exchange("POST /p HTTP/1.1\r\nCookie: pv=" + t +
                                          "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with(hint_body));
  EXPECT_FALSE(h_.preview().tls_bridge_port(port));

  const std::string page = h_.exchange(get("/s", t, "Connection: close\r\n"));
  EXPECT_TRUE(page.ends_with("secure GET /s HTTP/1.1")) << page;
  ASSERT_TRUE(h_.preview().tls_bridge_port(port));
  EXPECT_EQ(server->connections() - server->handshakes(), 2u) << "two plain attempts so far";
  // The next GET goes straight through the bridge.
  EXPECT_TRUE(h_.exchange(get("/t", t, "Connection: close\r\n")).ends_with("secure GET /t HTTP/1.1"));
  EXPECT_EQ(server->connections() - server->handshakes(), 2u);

  // The server goes away: the bridge is forgotten at the next failed request
  // and the port probed afresh later.
  server.reset();
  EXPECT_EQ(h_.exchange(get("/u", t, "Connection: close\r\n")), "");
  EXPECT_FALSE(h_.preview().tls_bridge_port(port));
  server = std::make_unique<test::TlsTestServer>(options(port));
  EXPECT_TRUE(h_.exchange(get("/v", t, "Connection: close\r\n")).ends_with("secure GET /v HTTP/1.1"));
  EXPECT_TRUE(h_.preview().tls_bridge_port(port));
}

// ---- informational answers ----

TEST_F(BufferedExchange, EarlyHintsPassBeforeTheFinalAnswer) {
  RawUpstream up([](const RawRequest&) {
    return RawReply{"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" +
                    ok("final").bytes};
  });
  const std::string t = h_.token(up.port());
  test::HttpConnection c("127.0.0.1", h_.listener());
  ASSERT_TRUE(c.send(get("/", t)));
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
  EXPECT_EQ(test::read_exactly(c.fd(), hints.size()), hints);
  auto final_answer = c.read_reply();
  EXPECT_EQ(final_answer.status, 200);
  EXPECT_EQ(final_answer.body, "final");
}

TEST_F(BufferedExchange, ASwitchOfProtocolsIsRelayedBothWays) {
  // Answers 101 and then echoes every byte.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::jthread echo([&] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(conn.get(), &c, 1) == 1) head += c;
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n";
    write_all(conn.get(), answer.data(), answer.size());
    char buf[256];
    for (ssize_t n; (n = ::read(conn.get(), buf, sizeof buf)) > 0;) write_all(conn.get(), buf, n);
  });
  // Wakes an accept that never got its connection.
  test::OnExit stop_echo([&] { ::shutdown(listener.get(), SHUT_RDWR); });
  const std::string t = h_.token(ntohs(a.sin_port));
  auto fd = h_.connect();
  const std::string request = "GET /echo HTTP/1.1\r\nCookie: pv=" + t + "\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), request.data(), request.size()));
  EXPECT_EQ(test::read_exactly(fd.get(), 51), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n");
  ASSERT_TRUE(write_all(fd.get(), "ping", 4));
  EXPECT_EQ(test::read_exactly(fd.get(), 4), "ping");
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(test::read_to_end(fd.get()), "") << "closed at the end";
  echo.join();
}

// ---- redirects to the address the request came in on ----

TEST_F(BufferedExchange, ASelfRedirectIsAskedAgainWithAPlainHost) {
  enum class Second { kOk, kRedirect, kFail };
  Second second = Second::kOk;
  std::uint16_t port = 0;
  RawUpstream up([&](const RawRequest& r) {
    if (r.header("host") == "127.0.0.1:" + std::to_string(port))
      return RawReply{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(port) +
                      "/app\r\nContent-Length: 0\r\n\r\n"};
    switch (second) {
      case Second::kOk:
        return ok("the app");
      case Second::kRedirect:
        // The same redirect again: the first one is what the client gets.
        return RawReply{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(port) +
                        "/app\r\nContent-Length: 0\r\n\r\n"};
      case Second::kFail:
        break;
    }
    return RawReply{"", false, true};
  });
  port = up.port();
  const std::string t = h_.token(port);
  const std::string got = h_.exchange(get("/app", t, "Connection: close\r\n"));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_TRUE(got.ends_with("the app"));
  ASSERT_EQ(up.requests().size(), 2u);
  EXPECT_EQ(up.requests()[1].header("host"), "127.0.0.1");

  const std::string first_redirect =
      "HTTP/1.1 302 Found\r\nLocation: http://phone.example/app\r\nContent-Length: 0\r\n\r\n";
  second = Second::kRedirect;
  EXPECT_EQ(h_.exchange(get("/app", t, "Connection: close\r\n")), first_redirect);
  second = Second::kFail;
  EXPECT_EQ(h_.exchange(get("/app", t, "Connection: close\r\n")), first_redirect);
}

// ---- framing and closing ----

TEST_F(BufferedExchange, WhichAnswersCloseTheClientConnection) {
  const std::vector<std::pair<std::string, bool>> answers = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nT: 1\r\n\r\n", false},
  };
  for (const auto& [answer, closes] : answers) {
    RawUpstream up([&](const RawRequest&) { return RawReply{answer}; });
    const std::string t = h_.token(up.port());
    test::HttpConnection c("127.0.0.1", h_.listener());
    ASSERT_TRUE(c.send(get("/", t)));
    const std::string got = test::read_exactly(c.fd(), answer.size());
    EXPECT_EQ(got, answer) << "passed on whole";
    if (closes) {
      EXPECT_TRUE(c.closed_by_server()) << answer;
      continue;
    }
    ASSERT_TRUE(c.send(get("/again", t)));
    EXPECT_EQ(test::read_exactly(c.fd(), answer.size()), answer);
    EXPECT_EQ(up.connections(), 1u) << "the upstream was kept: " << answer;
  }
  // Framed until the upstream closes: passed on, then the client closes.
  RawUpstream until([](const RawRequest&) { return RawReply{"HTTP/1.1 200 OK\r\n\r\nall of it", true}; });
  const std::string t = h_.token(until.port());
  EXPECT_EQ(h_.exchange(get("/", t)), "HTTP/1.1 200 OK\r\n\r\nall of it");
}

TEST_F(BufferedExchange, ASurplusIsCutAndItsUpstreamNotKept) {
  RawUpstream up([](const RawRequest&) {
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA"};
  });
  const std::string t = h_.token(up.port());
  test::HttpConnection c("127.0.0.1", h_.listener());
  ASSERT_TRUE(c.send(get("/", t)));
  EXPECT_EQ(c.read_reply().body, "abc");
  ASSERT_TRUE(c.send(get("/", t)));
  EXPECT_EQ(c.read_reply().body, "abc");
  EXPECT_EQ(up.connections(), 2u);
}

TEST_F(BufferedExchange, AnAnswerCutShortIsPassedOnAndTheClientClosed) {
  // A page held for rewriting, and a body passed straight on: the upstream
  // ends after 11 of 100 bytes, the client gets them and then the close.
  for (const std::string type : {"text/html", "image/png"}) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                               "\r\nContent-Length: 100\r\n\r\n<html>short";
    RawUpstream up([&](const RawRequest&) { return RawReply{answer, true}; });
    const std::string t = h_.token(up.port());
    EXPECT_EQ(h_.exchange(get("/", t)), answer) << type;
  }
}

TEST_F(BufferedExchange, ARewrittenPageClosesTheClient) {
  RawUpstream up([](const RawRequest&) {
    return ok("<a href=\"http://dev.local:3000/x\">x</a>", "text/html");
  });
  const std::string t = h_.token(up.port(), R"(,"rewriteOrigin":"dev.local")");
  test::HttpConnection c("127.0.0.1", h_.listener());
  ASSERT_TRUE(c.send(get("/", t, "Connection: keep-alive\r\n")));
  auto page = c.read_reply();
  EXPECT_EQ(page.body, "<a href=\"http://phone.example/x\">x</a>");
  EXPECT_EQ(page.header("content-length"), std::to_string(page.body.size()));
  EXPECT_EQ(page.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(up.requests()[0].header("accept-encoding"), "identity");
}

// A page many reads long, held and rewritten: the same bytes as the page
// rewritten at once, for valid UTF-8 and for a page with a stray byte (its
// text is then made valid first), through the buffered exchange and the
// streamed one (a request body in chunks).
TEST_F(BufferedExchange, ALargePageIsRewrittenWhole) {
  std::string page;
  for (int i = 0; page.size() < 600'000; ++i)
    page += "<a href=\"http://dev.local:3000/" + std::to_string(i) +
            "\">caf\u00e9</a> \"http:\\/\\/DEV.local\\/x\" //dev.local.x //dev.local:\n";
  for (const bool stray : {false, true}) {
    std::string body = page;
    if (stray) body[body.find("caf")] = '\xff';
    RawUpstream up([&](const RawRequest&) { return ok(body, "text/html"); });
    const std::string t = h_.token(up.port(), R"(,"rewriteOrigin":"dev.local")");
    const std::string want =
        rewrite_dev_host_urls(utf8_lossy(body), "dev.local", "http://phone.example");
    for (const std::string& request :
         {get("/", t), get("/", t, "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n"}) {
      test::HttpConnection c("127.0.0.1", h_.listener());
      ASSERT_TRUE(c.send(request));
      const auto reply = c.read_reply();
      EXPECT_EQ(reply.header("content-length"), std::to_string(want.size())) << stray;
      EXPECT_TRUE(reply.body == want) << "stray byte " << stray << ", " << request;
    }
  }
}

TEST_F(BufferedExchange, AHeadRequestKeepsBothConnectionsAndIsNeverRewritten) {
  RawUpstream up([](const RawRequest& r) {
    if (r.head.starts_with("HEAD"))
      return RawReply{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 500\r\n\r\n"};
    return ok("after");
  });
  const std::string t = h_.token(up.port(), R"(,"rewriteOrigin":"dev.local")");
  test::HttpConnection c("127.0.0.1", h_.listener());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: phone.example\r\nCookie: pv=" + t + "\r\n\r\n"));
  auto head = c.read_reply(true);
  EXPECT_EQ(head.header("content-length"), "500");
  EXPECT_EQ(head.header("connection"), std::nullopt);
  ASSERT_TRUE(c.send(get("/", t)));
  EXPECT_EQ(c.read_reply().body, "after");
  EXPECT_EQ(up.connections(), 1u);
}

TEST_F(BufferedExchange, BodiesInBytePiecesAndPipelinedRequestsAreServedInOrder) {
  RawUpstream up([](const RawRequest& r) { return ok(line_of(r) + " " + r.body); });
  const std::string t = h_.token(up.port());
  auto fd = h_.connect();
  // Every byte its own segment.
  const int nodelay = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  const std::string first = "POST /1 HTTP/1.1\r\nCookie: pv=" + t + "\r\nContent-Length: 5\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), first.data(), first.size()));
  for (char c : std::string("hello")) ASSERT_TRUE(write_all(fd.get(), &c, 1));
  const std::string pipelined = "GET /2 HTTP/1.1\r\nCookie: pv=" + t +
                                "\r\n\r\nGET /3 HTTP/1.1\r\nCookie: pv=" + t + "\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), pipelined.data(), pipelined.size()));
  ::shutdown(fd.get(), SHUT_WR);
  const std::string all = test::read_to_end(fd.get());
  const auto one = all.find("POST /1 HTTP/1.1 hello");
  const auto two = all.find("GET /2 HTTP/1.1 ");
  const auto three = all.find("GET /3 HTTP/1.1 ");
  ASSERT_NE(one, std::string::npos) << all;
  ASSERT_NE(two, std::string::npos) << all;
  ASSERT_NE(three, std::string::npos) << all;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

}  // namespace
}  // namespace quarlo
