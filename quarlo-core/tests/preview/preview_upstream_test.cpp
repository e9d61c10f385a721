// The preview's side towards the development server: the head readers as
// tables; connecting over IPv4 and then IPv6; and the TLS bridge against
// real TLS servers on loopback (`openssl s_server` with a self-signed
// certificate for another name, and one made in this process), a server
// that never answers the handshake and a plain HTTP server.
#include "preview/preview_upstream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/spawn.h"
#include "preview/preview_io.h"
#include "preview/preview_state.h"
#include "support/daemon_process.h"
#include "support/http_client.h"
#include "support/preview_loop.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using Kind = BodyFraming::Kind;

TEST(PreviewUpstream, ResponseStatus) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"HTTP/1.1 200 OK", 200},     {"HTTP/1.1  200 OK", 0},  {"HTTP/1.1 +204", 204},
      {"HTTP/1.1 70000 X", 0},      {"HTTP/1.1 200abc", 0},   {"HTTP/1.1", 0},
      {"HTTP/1.1 - x", 0},          {"HTTP/1.1 404\r\nX: 1", 404},
      {"HTTP/1.1 + OK", 0},         {"", 0},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(response_status(head), want) << head;
}

TEST(PreviewUpstream, ResponseBodyFraming) {
  struct Case {
    std::string head;
    bool head_request;
    BodyFraming want;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::vector<Case> cases = {
      {ok + "Content-Length: 5\r\n\r\n", true, {Kind::kNone}},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, {Kind::kNone}},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false, {Kind::kNone}},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", false, {Kind::kNone}},
      {ok + "Transfer-Encoding: gzip, Chunked\r\n\r\n", false, {Kind::kChunked}},
      {ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", false, {Kind::kChunked}},
      {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", false, {Kind::kUntilClose}},
      {ok + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", false, {Kind::kUntilClose}},
      {ok + "Content-Length: 12\r\nContent-Length: 12\r\n\r\n", false, {Kind::kUntilClose}},
      {ok + "Content-Length: 12\r\n\r\n", false, {Kind::kLength, 12}},
      {ok + "Content-Length: +12\r\n\r\n", false, {Kind::kLength, 12}},
      {ok + "Content-Length: 1x\r\n\r\n", false, {Kind::kUntilClose}},
      {ok + "\r\n", false, {Kind::kUntilClose}},
      {"HTTP/1.1 200 OK\nContent-Length: 7\n\n", false, {Kind::kLength, 7}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(response_body_framing(c.head, c.head_request), c.want) << c.head;
}

TEST(PreviewUpstream, HeaderValues) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n set-cookie: folded\r\n\tSet-Cookie: tab\r\n"
      "SET-COOKIE :  b=2  \r\nX: y\r\nnocolon\r\n\r\n";
  EXPECT_EQ(header_values(head, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(header_value(head, "x"), "y");
  EXPECT_EQ(header_value(head, "missing"), std::nullopt);
  // The first line is never a header, even with a colon in it.
  EXPECT_EQ(header_value("Host: a\r\nHost: b\r\n", "host"), "b");
  EXPECT_TRUE(header_values("HTTP/1.1 200 OK", "http/1.1 200 ok").empty());
}

TEST(PreviewUpstream, MethodsAndZip) {
  EXPECT_TRUE(is_head_method("head"));
  EXPECT_FALSE(is_head_method("GET"));
  for (const char* m : {"GET", "get", "HEAD", "Options"}) EXPECT_TRUE(is_retry_safe_method(m)) << m;
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "GETS", ""})
    EXPECT_FALSE(is_retry_safe_method(m)) << m;
  EXPECT_EQ(zip_options(std::string("a"), std::string("b")), std::make_pair(std::string("a"), std::string("b")));
  EXPECT_EQ(zip_options(std::nullopt, std::string("b")), std::nullopt);
  EXPECT_EQ(zip_options(std::string("a"), std::nullopt), std::nullopt);
}

TEST(PreviewUpstream, IsSelfRedirect) {
  const std::string request = "GET /app HTTP/1.1\r\nHost: 127.0.0.1:5173\r\n\r\n";
  auto answer = [](const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n";
  };
  EXPECT_TRUE(is_self_redirect(answer("http://localhost:5173/app"), request, std::nullopt,
                               "https://p.example/"));
  EXPECT_TRUE(is_self_redirect(answer("http://localhost:5173/app"), request, std::nullopt,
                               "https://p.example"));
  EXPECT_TRUE(is_self_redirect(answer("https://localhost/app"), request, std::nullopt,
                               "https://p.example"));
  EXPECT_FALSE(is_self_redirect(answer("http://localhost:5173/app/"), request, std::nullopt,
                                "https://p.example"));
  EXPECT_FALSE(is_self_redirect("HTTP/1.1 302 Found\r\n\r\n", request, std::nullopt,
                                "https://p.example"));
  EXPECT_FALSE(is_self_redirect(answer("http://example.com/app"), request, std::nullopt,
                                "https://p.example"));
  EXPECT_TRUE(is_self_redirect(answer("http://My.Dev/app"), request, std::string("my.dev"),
                               "https://p.example"));
  EXPECT_FALSE(is_self_redirect(answer("http://localhost/app"), "GET\r\n\r\n", std::nullopt,
                                "https://p.example"));
}

// ---- connecting ----

// A listening socket on ::1 only (nothing on 127.0.0.1 at that port).
struct V6OnlyListener {
  UniqueFd fd;
  std::uint16_t port = 0;
};
std::optional<V6OnlyListener> listen_on_v6_loopback() {
  V6OnlyListener l;
  l.fd = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd) return std::nullopt;
  const int one = 1;
  ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l.fd.get(), 4) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::nullopt;
  l.port = ntohs(a.sin6_port);
  return l;
}

TEST(PreviewUpstreamConnect, FallsBackToIpv6AndReportsTheIpv4Error) {
  test::PreviewLoop loop;
  auto v6 = listen_on_v6_loopback();
  if (!v6) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  auto sock = loop.run(connect_upstream(v6->port));
  ASSERT_TRUE(sock) << sock.error().message();
  EXPECT_TRUE(sock->remote_endpoint().address().is_v6());
  EXPECT_EQ(sock->remote_endpoint().address().to_string(), "::1");

  const std::uint16_t port = v6->port;
  v6.reset();  // now nothing listens there at all
  auto none = loop.run(connect_upstream(port));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Connection refused");
}

// ---- TLS ----

// `openssl s_server` serving its status page on 127.0.0.1 with a
// certificate for "other.example".
class OpensslServer {
 public:
  OpensslServer() {
    const auto cert = test::make_test_certificate("other.example");
    test::put_file(dir_.file("cert.pem"), cert.cert_pem);
    test::put_file(dir_.file("key.pem"), cert.key_pem);
    auto out = make_pipe();
    if (!out) throw std::runtime_error("pipe");
    port_ = test::free_loopback_port();
    SpawnOptions o;
    o.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
              dir_.file("cert.pem"), "-key", dir_.file("key.pem"), "-www"};
    o.stdin_fd = kDevNull;
    o.stdout_fd = out->write.get();
    o.stderr_fd = kDevNull;
    auto pid = spawn_process(o);
    if (!pid) throw std::runtime_error("openssl s_server: " + pid.error());
    pid_ = *pid;
    out->write.reset();
    out_ = std::move(out->read);
    // It says ACCEPT once it listens.
    std::string seen;
    char buf[256];
    while (seen.find("ACCEPT") == std::string::npos) {
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("openssl s_server did not start: " + seen);
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  ~OpensslServer() {
    ::kill(pid_, SIGTERM);
    wait_exit_status(pid_);
  }
  std::uint16_t port() const { return port_; }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  UniqueFd out_;
  std::uint16_t port_ = 0;
};

std::string plain_get_through(std::uint16_t port, const std::string& request) {
  auto fd = test::connect_to("127.0.0.1", port);
  EXPECT_TRUE(write_all(fd.get(), request.data(), request.size()));
  ::shutdown(fd.get(), SHUT_WR);
  return test::read_to_end(fd.get());
}

TEST(PreviewUpstreamTls, BridgesOpensslServerWithACertificateForAnotherName) {
  OpensslServer server;
  test::PreviewLoop loop;
  PreviewState state;
  EXPECT_TRUE(loop.run(enable_upstream_tls(state, server.port())));
  auto bridge = state.tls_bridge_port(server.port());
  ASSERT_TRUE(bridge);
  EXPECT_NE(*bridge, server.port());
  const std::string page = plain_get_through(*bridge, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page;
  EXPECT_NE(page.find("s_server"), std::string::npos) << page;
}

TEST(PreviewUpstreamTls, AHandshakeThatNeverFinishesFailsAfterItsLimit) {
  // Never accepts: the connection stands in its backlog and no handshake
  // answer ever comes.
  UniqueFd quiet(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(quiet.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(quiet.get(), 4), 0);
  ASSERT_EQ(::getsockname(quiet.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);

  test::PreviewLoop loop;
  PreviewState state;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(enable_upstream_tls(state, port)));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The limit cannot pass early; the figure is reported, not held to.
  EXPECT_GE(took, kTlsProbeHandshakeLimit);
  std::printf("[ info ] silent handshake gave up after %.3f s\n",
              std::chrono::duration<double>(took).count());
  EXPECT_FALSE(state.tls_bridge_port(port));
}

TEST(PreviewUpstreamTls, PlainHttpServersAndClosedPortsAreNotBridged) {
  test::ScriptedHttpServer plain([](const test::ScriptedRequest&, int fd) {
    test::write_all(fd, test::http_answer(400, {}, "plain"));
  });
  test::PreviewLoop loop;
  PreviewState state;
  EXPECT_FALSE(loop.run(enable_upstream_tls(state, plain.port())));
  EXPECT_FALSE(state.tls_bridge_port(plain.port()));
  const std::uint16_t closed = test::free_loopback_port();
  EXPECT_FALSE(loop.run(enable_upstream_tls(state, closed)));
}

TEST(PreviewUpstreamTls, ANewBridgeStopsTheOlderOnesAcceptLoopOnly) {
  test::TlsTestServer server({.answer = [](const std::string& head) {
    const std::string body = head.substr(0, head.find("\r\n"));
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }});
  test::PreviewLoop loop;
  PreviewState state;
  ASSERT_TRUE(loop.run(enable_upstream_tls(state, server.port())));
  const std::uint16_t first = *state.tls_bridge_port(server.port());
  // A connection through the first bridge, kept open across the change.
  test::HttpConnection before("127.0.0.1", first);
  ASSERT_TRUE(before.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(before.read_reply().body, "GET /one HTTP/1.1");

  ASSERT_TRUE(loop.run(enable_upstream_tls(state, server.port())));
  const std::uint16_t second = *state.tls_bridge_port(server.port());
  EXPECT_NE(second, first);
  ASSERT_TRUE(test::wait_until([&] {
    try {
      test::connect_to("127.0.0.1", first);
      return false;
    } catch (const std::exception&) {
      return true;  // refused: the first bridge no longer listens
    }
  }));
  ASSERT_TRUE(before.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(before.read_reply().body, "GET /two HTTP/1.1");
  EXPECT_EQ(plain_get_through(second, "GET /three HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace quarlo
