// The HTTP listener over real loopback sockets: handlers run on the blocking
// pool (a slow one never holds up the event loop), keep-alive and HEAD,
// body limits while the body is read (also chunked), 100-continue, bad and
// oversized headers, the connection cap, close-on-exec sockets, and stopping
// while a handler still runs.
#include "server/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "server/app_state.h"
#include "server/websocket_connection.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

// A handler that blocks until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool finished = false;
  void enter_and_wait() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class HttpServerTest : public testing::Test {
 protected:
  void start(HttpServer::Options options = {}) {
    auto state = std::make_shared<AppState>("tok", DeviceTable{});
    Router router(state);
    auto text = [](std::string body) {
      return make_handler("text", [body](AppState&, Request&) {
        return HttpResponse::text(200, body);
      });
    };
    router.add("/fast", HttpMethod::kGet, RouteAuth::kNone, text("fast answer"));
    router.add("/slow", HttpMethod::kGet, RouteAuth::kNone,
               make_handler("slow", [this](AppState&, Request&) {
                 slow_.enter_and_wait();
                 {
                   std::lock_guard lock(slow_.mu);
                   slow_.finished = true;
                 }
                 return HttpResponse::text(200, "slow answer");
               }));
    router.add("/echo", HttpMethod::kPost, RouteAuth::kNone,
               make_handler("echo", [](AppState&, Request& req) {
                 return HttpResponse::text(200, "got " + req.body);
               }),
               bytes_body(16));
    router.add("/json", HttpMethod::kPost, RouteAuth::kNone,
               make_handler("json", [](AppState&, Request& req) {
                 return HttpResponse::json(200, req.json());
               }),
               json_body());
    // The same answer with its body in a string or in bytes of its own.
    for (const bool owned : {false, true}) {
      router.add(owned ? "/piece/owned" : "/piece/string", HttpMethod::kGet, RouteAuth::kNone,
                 make_handler(owned ? "owned" : "string", [owned](AppState&, Request& req) {
                   const std::size_t n = std::stoul(req.query.value_or("n=0").substr(2));
                   std::string body(n, '\0');
                   for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 7 % 256);
                   HttpResponse r;
                   r.content_type = "application/octet-stream";
                   r.headers = {{"x-file-size", std::to_string(n)}, {"cache-control", "no-store"}};
                   if (owned) {
                     r.bytes = OwnedBytes::for_overwrite(n);
                     std::copy(body.begin(), body.end(), r.bytes->data.get());
                   } else {
                     r.body = std::move(body);
                   }
                   return r;
                 }));
    }
    // Bytes that say when they are freed, and a turn that notes, when given
    // back, whether they were already.
    router.add("/piece/turn", HttpMethod::kGet, RouteAuth::kNone,
               make_handler("turn", [this](AppState&, Request&) {
                 struct Turn {
                   HttpServerTest* t;
                   ~Turn() {
                     std::lock_guard lock(t->turn_mu_);
                     t->turn_back_ = true;
                     t->freed_before_turn_ = t->piece_freed_;
                     t->turn_cv_.notify_all();
                   }
                 };
                 HttpResponse r;
                 r.bytes = OwnedBytes{std::shared_ptr<char[]>(new char[4]{'a', 'b', 'c', 'd'},
                                                              [this](char* p) {
                                                                delete[] p;
                                                                std::lock_guard lock(turn_mu_);
                                                                piece_freed_ = true;
                                                              }),
                                      4};
                 r.held_until_sent = std::shared_ptr<Turn>(new Turn{this});
                 return r;
               }));
    router.add("/ws", HttpMethod::kGet, RouteAuth::kNone,
               make_handler("ws", [this](AppState&, Request&) {
                 auto upgrade = std::make_shared<WebSocketUpgrade>();
                 upgrade->start = [this](std::unique_ptr<WebSocketConnection> c) {
                   std::lock_guard lock(held_mu_);
                   held_.push_back(std::move(c));
                 };
                 HttpResponse r;
                 r.status = 101;
                 r.websocket_upgrade = std::move(upgrade);
                 return r;
               }));
    auto bound = HttpServer::bind(std::move(router), *PeerAddress::parse("127.0.0.1"), 0, options);
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    port_ = server_->port();
    serving_ = std::thread([this] { ended_ = server_->serve(); });
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    if (serving_.joinable()) serving_.join();
  }
  void TearDown() override {
    slow_.release();
    stop();
    {
      // Upgraded connections go before the server whose places they hold.
      std::lock_guard lock(held_mu_);
      held_.clear();
    }
    server_.reset();
  }

  // Connects and asks for the upgrade; the status line's code, or 0 when
  // the connection ended without an answer. The socket stays open.
  int upgrade(UniqueFd& fd) {
    fd = test::connect_to("127.0.0.1", port_);
    const std::string req =
        "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!send_all(fd.get(), req)) return 0;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd.get(), &c, 1, 0) != 1) return 0;
      head += c;
    }
    return std::atoi(head.c_str() + 9);
  }

  std::string request(std::string method, std::string target, std::string extra = "",
                      std::string body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  std::mutex turn_mu_;
  std::condition_variable turn_cv_;
  bool piece_freed_ = false, turn_back_ = false, freed_before_turn_ = false;

  test::TempHome home_;
  Gate slow_;
  std::mutex held_mu_;
  std::vector<std::unique_ptr<WebSocketConnection>> held_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  HttpServer::Ended ended_;
};

TEST_F(HttpServerTest, ASlowHandlerNeverHoldsUpTheEventLoop) {
  // One event-loop thread: were handlers run on it, the second request
  // would wait for the first.
  start({.io_threads = 1});
  auto slow = std::async(std::launch::async, [this] { return test::http_get(port_, "/slow"); });
  ASSERT_TRUE(slow_.wait_entered());
  auto fast = test::http_get(port_, "/fast");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "fast answer");
  EXPECT_FALSE(slow_.finished);
  slow_.release();
  EXPECT_EQ(slow.get().body, "slow answer");
}

TEST_F(HttpServerTest, KeepAliveCarriesSeveralRequestsAndHeadSendsNoBody) {
  start();
  test::HttpConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(request("GET", "/fast")));
  auto first = c.read_reply();
  EXPECT_EQ(first.body, "fast answer");
  ASSERT_TRUE(c.send(request("HEAD", "/fast")));
  auto head = c.read_reply(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "11");  // what GET would send
  EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
  // Had HEAD sent a body, it would now be read as the next answer.
  ASSERT_TRUE(c.send(request("GET", "/nothing") + request("DELETE", "/fast")));
  auto missing = c.read_reply();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("content-length"), "0");
  auto wrong = c.read_reply();
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
  ASSERT_TRUE(c.send(request("POST", "/echo", "", "0123456789abcdef")));
  EXPECT_EQ(c.read_reply().body, "got 0123456789abcdef");
  ASSERT_TRUE(c.send(request("GET", "/fast", "Connection: close\r\n")));
  EXPECT_EQ(c.read_reply().status, 200);
  EXPECT_TRUE(c.closed_by_server());
}

// An answer whose body is bytes of its own goes out byte for byte as the
// same answer with its body in a string.
TEST_F(HttpServerTest, BodiesInBytesOfTheirOwnAreSentAsStringBodiesAre) {
  start();
  auto wire = [this](const std::string& requests) {
    UniqueFd fd = test::connect_to("127.0.0.1", port_);
    EXPECT_TRUE(send_all(fd.get(), requests));
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;  // only a hang gets here
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  struct Case {
    std::string method, version, extra;
  };
  const Case shapes[] = {{"GET", "1.1", "Connection: close\r\n"},
                         {"GET", "1.0", ""},
                         {"HEAD", "1.1", "Connection: close\r\n"},
                         {"GET", "1.1", ""}};  // kept alive, a closing request behind it
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65537}, std::size_t{1} << 20}) {
    for (const auto& c : shapes) {
      auto ask = [&](const std::string& kind) {
        std::string r = c.method + " /piece/" + kind + "?n=" + std::to_string(n) + " HTTP/" +
                        c.version + "\r\nHost: t\r\n" + c.extra + "\r\n";
        if (c.extra.empty() && c.version == "1.1") r += request("GET", "/fast", "Connection: close\r\n");
        return wire(r);
      };
      const std::string from_string = ask("string");
      EXPECT_TRUE(from_string.starts_with("HTTP/" + c.version + " 200 OK\r\n")) << from_string.substr(0, 200);
      EXPECT_GE(from_string.size(), c.method == "HEAD" ? 0 : n);
      EXPECT_EQ(ask("owned"), from_string) << c.method << " " << c.version << " " << n;
    }
  }
}

// A body in bytes of its own is freed before the answer's turn is given
// back: the next answer taking the turn may reuse its memory, and no more
// bodies exist at once than there are turns.
TEST_F(HttpServerTest, BytesGoBeforeTheTurnTheyHold) {
  start();
  test::HttpConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(request("GET", "/piece/turn")));
  EXPECT_EQ(c.read_reply().body, "abcd");
  std::unique_lock lock(turn_mu_);
  ASSERT_TRUE(turn_cv_.wait_for(lock, 20s, [this] { return turn_back_; }));
  EXPECT_TRUE(freed_before_turn_);
}

TEST_F(HttpServerTest, BodiesOverTheLimitAre413AndEndTheConnection) {
  start();
  {
    // Announced too large: refused without reading, the connection closes.
    test::HttpConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.send(request("POST", "/echo", "", std::string(17, 'x'))));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    // Chunked: the limit applies while the body is read.
    test::HttpConnection c("127.0.0.1", port_);
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n";
    ASSERT_TRUE(c.send(chunked));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
  {
    test::HttpConnection c("127.0.0.1", port_);
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n";
    ASSERT_TRUE(c.send(chunked));
    EXPECT_EQ(c.read_reply().body, "got 0123456789abcdef");
  }
  // A big refused body sent whole still gets its answer, not a reset.
  test::HttpCall big;
  big.method = "POST";
  big.target = "/json";
  big.headers = {{"Content-Type", "application/json"}};
  big.body = "\"" + std::string(kDefaultBodyLimit, 'a') + "\"";
  auto r = test::http_call(port_, big);
  EXPECT_EQ(r.status, 413);
  big.body = "\"" + std::string(kDefaultBodyLimit - 2, 'a') + "\"";
  r = test::http_call(port_, big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kDefaultBodyLimit);
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  start();
  test::HttpConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                     "Content-Length: 4\r\n\r\n"));
  auto go = c.read_reply();
  EXPECT_EQ(go.status, 100);
  ASSERT_TRUE(c.send("ping"));
  EXPECT_EQ(c.read_reply().body, "got ping");
}

TEST_F(HttpServerTest, MalformedRequestsAndHugeHeadersAreRefused) {
  start();
  {
    test::HttpConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.send("this is not HTTP\r\n\r\n"));
    EXPECT_EQ(c.read_reply().status, 400);
  }
  {
    test::HttpConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.send(request("GET", "/fast", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n")));
    EXPECT_EQ(c.read_reply().status, 431);
  }
  EXPECT_EQ(test::http_get(port_, "/fast").status, 200);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  start({.max_connections = 2});
  test::HttpConnection a("127.0.0.1", port_), b("127.0.0.1", port_);
  ASSERT_TRUE(test::wait_until([&] { return server_->open_connections() == 2; }));
  test::HttpConnection third("127.0.0.1", port_);
  EXPECT_TRUE(third.closed_by_server());
  // The two admitted ones still work.
  ASSERT_TRUE(a.send(request("GET", "/fast")));
  EXPECT_EQ(a.read_reply().status, 200);
}

// An upgraded connection keeps its place under the cap for as long as it
// is open: WebSockets cannot pile up past it.
TEST_F(HttpServerTest, UpgradedConnectionsCountAgainstTheCap) {
  start();
  constexpr int kTries = 2000;
  std::vector<UniqueFd> fds(kTries);
  int upgraded = 0, refused = 0;
  for (auto& fd : fds) {
    const int status = upgrade(fd);
    if (status == 101) ++upgraded;
    if (status == 0) ++refused;
  }
  EXPECT_EQ(upgraded, 1024);
  EXPECT_EQ(refused, kTries - 1024);
  EXPECT_EQ(server_->open_connections(), 1024u);
  // Closing upgraded connections gives their places back.
  {
    std::lock_guard lock(held_mu_);
    held_.clear();
  }
  ASSERT_TRUE(test::wait_until([&] { return server_->open_connections() == 0; }));
  EXPECT_EQ(test::http_get(port_, "/fast").status, 200);
}

// At the cap a keep-alive connection that waits for its next request gives
// way to a new client; one that never sent a request does not.
TEST_F(HttpServerTest, AtTheCapAnIdleKeepAliveConnectionGivesWay) {
  start({.max_connections = 2});
  test::HttpConnection idle("127.0.0.1", port_), fresh("127.0.0.1", port_);
  ASSERT_TRUE(idle.send(request("GET", "/fast")));
  ASSERT_EQ(idle.read_reply().status, 200);
  ASSERT_TRUE(test::wait_until([&] {
    return server_->open_connections() == 2 && server_->idle_connections() == 1;
  }));
  test::HttpConnection newcomer("127.0.0.1", port_);
  ASSERT_TRUE(newcomer.send(request("GET", "/fast")));
  EXPECT_EQ(newcomer.read_reply().status, 200);
  EXPECT_TRUE(idle.closed_by_server());
  ASSERT_TRUE(fresh.send(request("GET", "/fast")));
  EXPECT_EQ(fresh.read_reply().status, 200);
}

// A header is due 10 s after the connection opened: a client trickling a
// byte a second is closed long before the keep-alive minute.
TEST_F(HttpServerTest, AHeaderTrickleCannotStretchItsDeadline) {
  start();
  test::HttpConnection c("127.0.0.1", port_);
  const std::string req = request("GET", "/fast", "X-Pad: " + std::string(200, 'p') + "\r\n");
  const auto begun = std::chrono::steady_clock::now();
  bool closed = false;
  for (char ch : req) {
    if (!c.send(std::string(1, ch))) {
      closed = true;
      break;
    }
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      closed = true;
      break;
    }
    if (std::chrono::steady_clock::now() - begun > 40s) break;
  }
  EXPECT_TRUE(closed) << "still open after trickling for 40 s";
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(HttpServerTest, ListenerAndConnectionsAreCloseOnExec) {
  start();
  test::HttpConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(request("GET", "/fast")));
  ASSERT_EQ(c.read_reply().status, 200);
  // Every socket of this process: ours from the test client are made
  // close-on-exec too, so all of them must carry the flag.
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "socket descriptor " << fd;
  }
  EXPECT_GE(sockets, 3);  // the listener, the accepted one, the client
}

TEST_F(HttpServerTest, StopEndsServingAndTheServerWaitsForRunningHandlers) {
  start();
  auto slow = std::async(std::launch::async, [this] {
    try {
      return test::http_get(port_, "/slow").status;
    } catch (const std::exception&) {
      return 0;
    }
  });
  ASSERT_TRUE(slow_.wait_entered());
  stop();
  EXPECT_FALSE(ended_.signal);
  EXPECT_FALSE(ended_.error);
  // Destroying the server must wait for the handler, which still runs.
  std::thread releaser([this] {
    std::this_thread::sleep_for(50ms);  // lets the destructor start waiting first
    slow_.release();
  });
  server_.reset();
  {
    std::lock_guard lock(slow_.mu);
    EXPECT_TRUE(slow_.finished);
  }
  releaser.join();
  slow.get();
  // Nothing listens any more.
  EXPECT_THROW(test::http_get(port_, "/fast"), std::runtime_error);
}

// The stop a program without signals asks for: the listener goes at once,
// the stop hook runs once, and an upgraded connection that never closes is
// cut when its grace is over.
TEST_F(HttpServerTest, AGracefulStopGivesUpgradedConnectionsTheirGraceAndNoMore) {
  std::atomic<int> hook_runs{0};
  HttpServer::Options options;
  options.on_stop_signal = [&hook_runs] { ++hook_runs; };
  start(options);
  UniqueFd ws;
  ASSERT_EQ(upgrade(ws), 101);
  const auto asked = std::chrono::steady_clock::now();
  std::thread([this] {
    server_->stop_gracefully();
    server_->stop_gracefully();
  }).join();
  EXPECT_TRUE(test::wait_until([&] {
    try {
      (void)test::http_get(port_, "/fast");
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  })) << "the listener closes at once";
  serving_.join();
  EXPECT_GE(std::chrono::steady_clock::now() - asked,
            std::chrono::milliseconds(HttpServer::kUpgradedCloseGraceMs));
  EXPECT_EQ(hook_runs.load(), 1);
  EXPECT_FALSE(ended_.signal);
  EXPECT_FALSE(ended_.error);
  {
    std::lock_guard lock(held_mu_);
    held_.clear();
  }
  server_.reset();
  char c;
  EXPECT_LE(::recv(ws.get(), &c, 1, 0), 0) << "the upgraded connection was cut";
}

TEST_F(HttpServerTest, AGracefulStopWithoutUpgradedConnectionsEndsServingAtOnce) {
  start();
  ASSERT_EQ(test::http_get(port_, "/fast").status, 200);
  const auto asked = std::chrono::steady_clock::now();
  server_->stop_gracefully();
  serving_.join();
  // No grace to give: nothing waits for it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked,
            std::chrono::milliseconds(HttpServer::kUpgradedCloseGraceMs));
  EXPECT_FALSE(ended_.signal);
  EXPECT_FALSE(ended_.error);
}

TEST(HttpServerBind, APortInUseIsRefusedWithTheSystemsText) {
  test::TempHome home;
  auto state = std::make_shared<AppState>("tok", DeviceTable{});
  auto first = HttpServer::bind(Router(state), *PeerAddress::parse("127.0.0.1"), 0);
  ASSERT_TRUE(first);
  auto second = HttpServer::bind(Router(state), *PeerAddress::parse("127.0.0.1"), (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
}

TEST(HttpServerBind, StopSignalsAreCaughtFromTheBindAndTheRouteTableMayComeLater) {
  test::TempHome home;
  auto state = std::make_shared<AppState>("tok", DeviceTable{});
  HttpServer::Options options;
  options.stop_signals = {SIGUSR2};
  auto unrouted = HttpServer::bind(*PeerAddress::parse("127.0.0.1"), 0, options);
  ASSERT_TRUE(unrouted);
  // Nothing to serve without a route table.
  auto ended = (*unrouted)->serve();
  EXPECT_FALSE(ended.signal);
  EXPECT_EQ(ended.error, "no route table to serve");
  unrouted->reset();

  auto server = HttpServer::bind(*PeerAddress::parse("127.0.0.1"), 0, options);
  ASSERT_TRUE(server);
  // Before serve() runs: caught and kept, not the default action that
  // would end this process.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  (*server)->set_router(Router(state));
  ended = (*server)->serve();
  EXPECT_EQ(ended.signal, SIGUSR2);
  EXPECT_FALSE(ended.error);
}

}  // namespace
}  // namespace quarlo
