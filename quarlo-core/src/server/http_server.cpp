#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <span>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "server/app_state.h"
#include "server/asio_blocking.h"
#include "server/connection_caps.h"
#include "lib/fd.h"
#include "lib/tcp_listen.h"
#include "lib/log.h"
#include "server/websocket_connection.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals, references): GCC 12 destroys some such
// temporaries twice.

namespace quarlo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

// A request's header may take this much room; more is refused with 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A keep-alive connection waits this long for the first byte of its next
// request.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// A request's header must be whole this long after its first byte (the
// first request's: after the connection opened). One deadline for the
// whole header, so a client trickling a byte now and then cannot stretch
// it; 10 s is generous for a few hundred bytes on a LAN.
constexpr auto kHeaderDeadline = std::chrono::seconds(10);
// The first read of an idle connection's next request.
constexpr std::size_t kIdleReadSize = 4096;
// Reading a body: an upload of 25 MiB from a phone on a slow network.
constexpr auto kBodyTimeout = std::chrono::minutes(5);
// A client that does not read its answer.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// After answering without reading a body, the rest of it is read and thrown
// away before closing, so the client sees the answer rather than a reset;
// within these bounds.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr std::uint64_t kDrainLimit = 64ull * 1024 * 1024;
// Out of descriptors: wait before accepting again instead of spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

PeerAddress peer_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a.sin6_addr, 16);
    return PeerAddress::v6(b);
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &a.sin_addr, 4);
  return PeerAddress::v4(b);
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

}  // namespace

struct HttpServer::Impl {
  // Set by the time serve() runs.
  std::optional<Router> router;
  Options options;
  std::uint16_t port = 0;
  // Upgraded connections still open.
  std::atomic<std::size_t> upgraded{0};
  // Every open connection's place, upgraded ones included. Idle here means
  // a keep-alive connection waiting for its next request.
  ConnectionCaps caps;

  std::mutex ended_mu;
  Ended ended;
  std::atomic<bool> stopping{false};

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // The acceptor is not safe across threads: the accept loop, the stop
  // signal and every close run here.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(ioc);
  std::optional<asio::signal_set> signals;
  // Connections are spread over event loops of one thread each (the first
  // is `ioc`): the handlers of a connection then hand over to each other on
  // its own thread instead of waking another, and a keystroke on the
  // session socket crosses several of them.
  std::vector<std::unique_ptr<asio::io_context>> extra_loops;
  std::atomic<std::size_t> next_loop{0};

  asio::io_context& connection_loop() {
    const std::size_t n = extra_loops.size() + 1;
    const std::size_t i = next_loop.fetch_add(1) % n;
    return i == 0 ? ioc : *extra_loops[i - 1];
  }

  explicit Impl(Options o)
      : options(std::move(o)),
        caps(ConnectionCaps::Limits{options.max_connections, options.max_connections_per_address}) {}

  // Nothing is caught for an empty list.
  void catch_signals(const std::vector<int>& list) {
    if (list.empty()) return;
    signals.emplace(ioc);
    for (int sig : list) signals->add(sig);
  }

  // From any thread of the event loop.
  void shutdown() {
    stopping = true;
    asio::dispatch(accept_strand, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      if (signals) signals->cancel(ec);
      ioc.stop();
    });
  }

  void end_with_error(std::string text) {
    {
      std::lock_guard lock(ended_mu);
      if (!ended.error && !ended.signal) ended.error = std::move(text);
    }
    shutdown();
  }

  // The connection's stream while it waits idle for its next request; only
  // touched on the connection's strand, where its give_way closes it.
  struct IdleStream {
    beast::tcp_stream* stream = nullptr;
  };

  asio::awaitable<void> accept_loop();
  // The lease is made at admission and handed to the connection's
  // coroutine, so a coroutine destroyed before it ever ran (its loop stopped
  // first) gives the place back too, before the loop goes.
  asio::awaitable<void> serve_connection(tcp::socket sock, PeerAddress peer,
                                         std::unique_ptr<ConnectionCaps::Lease> lease,
                                         std::shared_ptr<IdleStream> idle);
  asio::awaitable<void> stop_after_upgraded();

  // On the accept strand: the listener closes, on_stop_signal runs, and
  // upgraded connections get their grace before the loops stop. Once.
  void begin_graceful_stop() {
    if (graceful_begun) return;
    graceful_begun = true;
    if (!options.on_stop_signal) {
      shutdown();
      return;
    }
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    options.on_stop_signal();
    asio::co_spawn(ioc, stop_after_upgraded(), asio::detached);
  }
  bool graceful_begun = false;  // accept strand only
};

namespace {

using Lease = ConnectionCaps::Lease;

struct UpgradedLease {
  std::unique_ptr<Lease> lease;
  std::atomic<std::size_t>& upgraded;
  UpgradedLease(std::unique_ptr<Lease> l, std::atomic<std::size_t>& u)
      : lease(std::move(l)), upgraded(u) {
    ++upgraded;
  }
  ~UpgradedLease() { --upgraded; }
};

template <class Body>
void set_head(http::response<Body>& out, const HttpResponse& res, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(res.status);
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  for (const auto& [name, value] : res.headers) out.set(name, value);
  out.keep_alive(keep_alive);
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse& res, bool head,
                                     unsigned version, bool keep_alive) {
  if (res.bytes && !head) {
    // Sent from the bytes themselves, which outlive the write: no copy.
    http::response<http::span_body<const char>> out;
    set_head(out, res, version, keep_alive);
    out.body() = boost::span<const char>(res.bytes->data.get(), res.bytes->size);
    out.prepare_payload();
    stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream, out, tuple_awaitable);
    // Freed before the answer's turn (`held_until_sent`) is given back, so
    // the next piece can be read into this memory.
    res.bytes.reset();
    co_return !ec;
  }
  http::response<http::string_body> out;
  set_head(out, res, version, keep_alive);
  if (head) {
    // The length the GET answer would have, and no body.
    out.set(http::field::content_length, std::to_string(res.body_view().size()));
    res.bytes.reset();
  } else {
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, out, tuple_awaitable);
  co_return !ec;
}

asio::awaitable<void> write_plain(beast::tcp_stream& stream, http::status status) {
  http::response<http::empty_body> out{status, 11};
  out.keep_alive(false);
  out.prepare_payload();
  stream.expires_after(kWriteTimeout);
  co_await http::async_write(stream, out, tuple_awaitable);
}

// Ends a connection whose request body was (partly) left unread: the answer
// is out, the sending side is shut, and what the client still sends is read
// and dropped so that closing does not reset the connection under the
// answer.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream, std::uint64_t left) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  left = std::min(left, kDrainLimit);
  char buf[16384];
  stream.expires_after(kDrainTimeout);
  while (left > 0) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (e) break;
    left -= std::min<std::uint64_t>(n, left);
  }
  stream.socket().close(ec);
}

// Completes an upgrade that the route accepted and hands the connection
// over. A failed handshake ends the connection without a trace.
asio::awaitable<void> accept_websocket(beast::tcp_stream stream,
                                       const http::request<http::string_body>& req,
                                       std::shared_ptr<WebSocketUpgrade> upgrade,
                                       std::unique_ptr<Lease> lease,
                                       std::atomic<std::size_t>& upgraded) {
  // Counted from before the 101 goes out: a graceful stop that comes between
  // the client's reading it and the hand-over below still gives it its grace.
  struct Handshaking {
    std::atomic<std::size_t>& n;
    explicit Handshaking(std::atomic<std::size_t>& c) : n(c) { ++n; }
    ~Handshaking() { --n; }
  } handshaking(upgraded);
  WebSocketStream ws(std::move(stream));
  // A route that chooses no subprotocol sends none: a client that offered
  // some may refuse an empty one.
  if (!upgrade->subprotocol.empty()) {
    ws.set_option(websocket::stream_base::decorator(
        [proto = upgrade->subprotocol](websocket::response_type& r) {
          r.set(http::field::sec_websocket_protocol, proto);
        }));
  }
  beast::get_lowest_layer(ws).expires_after(kWriteTimeout);
  auto [ec] = co_await ws.async_accept(req, tuple_awaitable);
  if (ec) co_return;
  // From here the connection's owner sets its own limits.
  beast::get_lowest_layer(ws).expires_never();
  auto conn = std::make_unique<WebSocketConnection>(std::move(ws));
  // The connection keeps its place under the caps for as long as it is open.
  conn->open_count = std::make_shared<UpgradedLease>(std::move(lease), upgraded);
  upgrade->start(std::move(conn));
}

// The upgrades this server accepts: a well-formed version 13 handshake.
// Anything else refused as a WebSocket gets the plain answer instead.
bool websocket_acceptable(const http::request<http::string_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  auto key = req[http::field::sec_websocket_key];
  return !key.empty() && key.size() <= 24 && req[http::field::sec_websocket_version] == "13";
}

// One unmasked close frame, as a server sends it.
std::string close_frame(std::uint16_t code, std::string_view reason) {
  reason = reason.substr(0, 123);
  std::string frame;
  frame.push_back(static_cast<char>(0x88));  // FIN, opcode close
  frame.push_back(static_cast<char>(2 + reason.size()));
  frame.push_back(static_cast<char>(code >> 8));
  frame.push_back(static_cast<char>(code & 0xff));
  frame.append(reason);
  return frame;
}

// Completes the handshake, sends the close frame and drops the connection
// without waiting for the client's close frame. A failed handshake sends
// nothing more; a failed send is ignored.
asio::awaitable<void> refuse_websocket(beast::tcp_stream stream,
                                       const http::request<http::string_body>& req,
                                       WebSocketRefusal refusal) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  if (refusal.subprotocol) {
    ws.set_option(websocket::stream_base::decorator(
        [proto = *refusal.subprotocol](websocket::response_type& r) {
          r.set(http::field::sec_websocket_protocol, proto);
        }));
  }
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(kWriteTimeout);
  auto [ec] = co_await ws.async_accept(req, tuple_awaitable);
  if (!ec) {
    const std::string frame = close_frame(refusal.close_code, refusal.close_reason);
    // A failed send changes nothing: the connection goes either way.
    co_await asio::async_write(lowest, asio::buffer(frame), tuple_awaitable);
  }
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::serve_connection(tcp::socket sock, PeerAddress peer,
                                                         std::unique_ptr<Lease> lease,
                                                         std::shared_ptr<IdleStream> idle) {
  ConnectionCaps::Slot& slot = lease->slot();
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  std::optional<std::uint64_t> unread;  // body bytes left on the wire at the end
  // The first request's header is due from the moment the connection opened.
  stream.expires_after(kHeaderDeadline);

  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Idle between requests: the connection may give way at the cap.
      idle->stream = &stream;
      caps.set_idle(slot, true);
      stream.expires_after(kIdleTimeout);
      auto [ie, in] = co_await stream.async_read_some(buffer.prepare(kIdleReadSize),
                                                      tuple_awaitable);
      caps.set_idle(slot, false);
      idle->stream = nullptr;
      if (ie) break;
      buffer.commit(in);
    }
    if (!first) stream.expires_after(kHeaderDeadline);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // Each route has its own limit, applied once the route is known.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      if (ec == http::error::header_limit)
        co_await write_plain(stream, http::status::request_header_fields_too_large);
      else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
               ec != asio::error::connection_reset && ec != asio::error::eof &&
               ec != asio::error::operation_aborted)
        co_await write_plain(stream, http::status::bad_request);
      break;
    }

    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    split_target(req.target, req.path, req.query);
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = peer;
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool is_head = req.method == "HEAD";

    auto m = router->match(req.method, req.path);
    auto content_length = parser.content_length();
    std::optional<std::uint64_t> length;
    if (content_length) length = *content_length;
    auto plan = router->plan_body(m, req, length);
    auto refusal = plan.refusal;

    if (!parser.is_done()) {
      if (plan.read) {
        if (auto expect = head[http::field::expect]; iequals(expect, "100-continue")) {
          http::response<http::empty_body> go{http::status::continue_, version};
          stream.expires_after(kWriteTimeout);
          auto [we, wn] = co_await http::async_write(stream, go, tuple_awaitable);
          if (we) break;
        }
        parser.body_limit(plan.limit);
        stream.expires_after(kBodyTimeout);
        auto [be, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        if (be == http::error::body_limit) {
          refusal = Router::BodyRefusal::kTooLarge;
          unread = kDrainLimit;
        } else if (be) {
          break;
        } else {
          req.body = std::move(parser.get().body());
        }
      } else {
        // Not read: the answer ends the connection.
        unread = length ? (*length > buffer.size() ? *length - buffer.size() : 0) : kDrainLimit;
      }
    }
    stream.expires_never();

    HttpResponse res;
    try {
      auto answer = [this, &req, &m, refusal] { return router->respond(req, m, refusal); };
      res = co_await run_blocking(router->state().blocking, answer);
    } catch (const std::exception& e) {
      log_err(std::string("server: a request failed: ") + e.what());
      res = error_reply(500, "internal error");
    }
    if (res.websocket_upgrade && !unread) {
      auto upgrade = std::move(res.websocket_upgrade);
      co_await accept_websocket(std::move(stream), parser.get(), std::move(upgrade),
                                std::move(lease), upgraded);
      co_return;
    }
    if (res.websocket_refusal && !unread && websocket_acceptable(parser.get())) {
      WebSocketRefusal refusal = std::move(*res.websocket_refusal);
      co_await refuse_websocket(std::move(stream), parser.get(), std::move(refusal));
      co_return;
    }
    if (res.close || unread) keep_alive = false;
    if (!co_await write_response(stream, res, is_head, version, keep_alive)) break;
    if (!keep_alive) break;
  }

  if (unread && *unread > 0) {
    co_await drain_and_close(stream, *unread);
  } else {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  asio::steady_timer backoff(ioc);
  for (;;) {
    // A stop may have closed it before this loop first ran.
    if (stopping || !acceptor.is_open()) co_return;
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
    if (ec) {
      if (ec != asio::error::operation_aborted && !stopping) end_with_error(ec.message());
      co_return;
    }
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // accept4: the connection is close-on-exec from birth, so no child
      // (a session host least of all) can inherit it.
      int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          backoff.expires_after(kAcceptBackoff);
          co_await backoff.async_wait(tuple_awaitable);
          break;
        }
        end_with_error(errno_text(err));
        co_return;
      }
      const PeerAddress peer = peer_of(ss);
      auto ex = asio::make_strand(connection_loop());
      auto lease = caps.admit(peer);
      if (!lease) {
        ::close(fd);
        continue;
      }
      auto idle = std::make_shared<IdleStream>();
      lease->slot().give_way = [idle, ex] {
        asio::post(ex, [idle] {
          // Still idle: otherwise its request has begun and it keeps its place.
          if (!idle->stream) return;
          boost::system::error_code ignored;
          idle->stream->socket().close(ignored);
        });
      };
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tcp::socket sock(ex);
      boost::system::error_code aec;
      sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
      if (aec) {
        ::close(fd);
        continue;  // the lease gives the place back
      }
      asio::co_spawn(ex, serve_connection(std::move(sock), peer, std::move(lease), std::move(idle)),
                     asio::detached);
    }
  }
}

asio::awaitable<void> HttpServer::Impl::stop_after_upgraded() {
  asio::steady_timer poll(ioc);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(HttpServer::kUpgradedCloseGraceMs);
  while (upgraded.load() > 0 && std::chrono::steady_clock::now() < until) {
    poll.expires_after(std::chrono::milliseconds(10));
    (void)co_await poll.async_wait(tuple_awaitable);
  }
  shutdown();
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (impl_) impl_->shutdown();
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Router router, const IpAddress& address,
                                                     std::uint16_t port, Options options) {
  auto server = bind(address, port, std::move(options));
  if (server) (*server)->set_router(std::move(router));
  return server;
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const IpAddress& address, std::uint16_t port,
                                                     Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  const bool v6 = address.is_v6();
  auto listening = listen_tcp(std::span(address.bytes().data(), v6 ? 16 : 4), port);
  if (!listening) return fail(listening.error());
  UniqueFd fd = std::move(*listening);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0)
    return fail(errno_text(errno));
  impl->port = ntohs(bound.ss_family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                         : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  boost::system::error_code ec;
  impl->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return fail(ec.message());
  fd.release();
  impl->catch_signals(impl->options.stop_signals);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::set_router(Router router) { impl_->router.emplace(std::move(router)); }

std::uint16_t HttpServer::port() const { return impl_->port; }

HttpServer::Ended HttpServer::serve(const std::vector<int>& stop_signals) {
  Impl& s = *impl_;
  if (!s.router) return Ended{.error = std::string("no route table to serve")};
  if (!s.signals) s.catch_signals(stop_signals);
  if (s.signals) {
    s.signals->async_wait(asio::bind_executor(s.accept_strand, [&s](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      {
        std::lock_guard lock(s.ended_mu);
        if (!s.ended.error) s.ended.signal = signo;
      }
      s.begin_graceful_stop();
    }));
  }
  if (s.options.on_serving) s.options.on_serving();
  std::size_t n = s.options.io_threads;
  if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (std::size_t i = 1; i < n; ++i) {
    s.extra_loops.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*s.extra_loops.back()));
  }
  if (!s.stopping) asio::co_spawn(s.accept_strand, s.accept_loop(), asio::detached);

  std::vector<std::thread> threads;
  for (auto& loop : s.extra_loops) threads.emplace_back([&l = *loop] { l.run(); });
  s.ioc.run();
  // The server's own loop stops first (shutdown, a stop signal, an error);
  // the connections' loops follow it.
  for (auto& loop : s.extra_loops) loop->stop();
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  s.acceptor.close(ec);

  std::lock_guard lock(s.ended_mu);
  return s.ended;
}

void HttpServer::stop() {
  Impl* s = impl_.get();
  s->stopping = true;
  s->shutdown();
  // Also when the loop is not running (yet): serve() then returns at once.
  s->ioc.stop();
}

void HttpServer::stop_gracefully() {
  Impl* s = impl_.get();
  // Runs once serve() runs the loop; a serve() already over ignores it.
  asio::dispatch(s->accept_strand, [s] { s->begin_graceful_stop(); });
}

std::size_t HttpServer::open_connections() const { return impl_->caps.open(); }

std::size_t HttpServer::idle_connections() const { return impl_->caps.idle(); }

}  // namespace quarlo
