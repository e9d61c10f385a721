// The preview runtime, its sockets and streams: accepting and connecting
// close-on-exec, the two-way relay, the connection to the development
// server and the TLS bridges in front of it, and holding or passing on an
// answer's body.
#include "preview/preview_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <span>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/fd.h"
#include "lib/files.h"
#include "lib/tcp_listen.h"
#include "lib/numbers.h"
#include "lib/utf8.h"
#include "preview/preview_state.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice. GCC 12 also takes Asio's own frame allocator for a mismatched one
// where it inlines a coroutine into another; the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

using namespace preview_net;
namespace ssl = boost::asio::ssl;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Each direction of a relay copies through a buffer of this size.
constexpr std::size_t kRelayBuffer = 32768;
// The receive buffer asked for on connections to a development server:
// twice the largest held body, as the system counts its own overhead in it.
constexpr int kUpstreamReceiveRoom = 2 * static_cast<int>(kMaxHeldBody);

// Whether the system lets a socket have that much room. Where it caps it
// lower (the usual default is a few hundred KiB), a fixed buffer would only
// stop the system's own tuning, which grows further.
bool receive_room_allowed() {
  static const bool allowed = [] {
    auto text = read_file("/proc/sys/net/core/rmem_max");
    if (!text || !*text) return false;
    const auto max = parse_unsigned<std::uint64_t>(trim_space(**text));
    return max && *max >= static_cast<std::uint64_t>(kUpstreamReceiveRoom);
  }();
  return allowed;
}

PeerAddress peer_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, 16);
    return PeerAddress::v6(b);
  }
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, 4);
  return PeerAddress::v4(b);
}

error_code errno_code(int err) { return error_code(err, boost::system::system_category()); }

template <class Stream>
asio::awaitable<std::pair<error_code, std::size_t>> read_from(Stream& s, char* data,
                                                              std::size_t size) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    co_return co_await read_some(s, data, size);
  } else {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(data, size), tuple_awaitable);
    co_return std::pair{ec, n};
  }
}

// Copies one direction. `end_sending` shuts down the other side's sending
// half when this side ends; `abort` ends both directions on an error.
template <class From, class To, class EndSending, class Abort>
asio::awaitable<void> pump(From& from, To& to, EndSending end_sending, Abort abort) {
  std::vector<char> buf(kRelayBuffer);
  for (;;) {
    auto [ec, n] = co_await read_from(from, buf.data(), buf.size());
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple_awaitable);
      if (wec) {
        abort();
        co_return;
      }
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      end_sending();
      co_return;
    }
    if (ec) {
      abort();
      co_return;
    }
  }
}

// Both directions at once on the caller's strand: the second runs as a task
// of its own that the first waits for before returning.
template <class A, class B, class EndA, class EndB, class Abort>
asio::awaitable<void> relay_streams(A& a, B& b, EndA end_a_sending, EndB end_b_sending,
                                    Abort abort) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer other_done(ex, asio::steady_timer::time_point::max());
  bool finished = false;
  asio::co_spawn(ex, pump(b, a, end_a_sending, abort), [&](std::exception_ptr) {
    finished = true;
    other_done.cancel();
  });
  co_await pump(a, b, end_b_sending, abort);
  while (!finished) {
    auto [ec] = co_await other_done.async_wait(tuple_awaitable);
    (void)ec;
  }
}

void close_quietly(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

void shutdown_sending(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// ---- runtime ----

struct PreviewRuntime::Impl {
  // One loop per thread, each run by its thread alone: a connection and all
  // its work stay on one loop, and no handler wakes the other thread, which
  // a loop shared by two threads does at nearly every step.
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
};

PreviewRuntime::PreviewRuntime() : impl_(std::make_unique<Impl>()) {
  for (std::size_t i = 0; i < kThreads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  for (auto& loop : impl_->loops)
    impl_->threads.emplace_back([io = &loop->io] { io->run(); });
}

void PreviewRuntime::stop() {
  for (auto& loop : impl_->loops) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& t : impl_->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a bug: the runtime must not end on its own thread
      continue;
    }
    t.join();
  }
}

PreviewRuntime::~PreviewRuntime() {
  stop();
  // A suspended task holds sockets of its own loop only, but the listener
  // on the first loop holds an executor of the next loop a connection goes
  // to: the first loop goes first, while the others still stand.
  for (auto& loop : impl_->loops) loop.reset();
}

bool PreviewRuntime::on_runtime_thread() const {
  for (const auto& t : impl_->threads)
    if (t.get_id() == std::this_thread::get_id()) return true;
  return false;
}

asio::io_context& runtime_io(PreviewRuntime& runtime) { return runtime.impl().loops.front()->io; }

void post_to_other_loop(PreviewRuntime& runtime, std::function<void()> job) {
  auto& impl = runtime.impl();
  for (std::size_t i = 0; i < impl.loops.size(); ++i) {
    if (impl.threads[i].get_id() == std::this_thread::get_id()) continue;
    asio::post(impl.loops[i]->io, std::move(job));
    return;
  }
}

asio::io_context& runtime_io_in_turn(PreviewRuntime& runtime) {
  auto& impl = runtime.impl();
  return impl.loops[impl.next.fetch_add(1, std::memory_order_relaxed) % impl.loops.size()]->io;
}

// ---- deadlines ----

Deadline::Deadline(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

Deadline::~Deadline() { disarm(); }

void Deadline::arm(std::chrono::steady_clock::duration after, std::function<void()> on_expiry) {
  state_->expired = false;
  state_->action = std::move(on_expiry);
  state_->timer.expires_after(after);
  state_->timer.async_wait([st = state_](const error_code& ec) {
    if (ec || !st->action) return;
    st->expired = true;
    auto action = std::move(st->action);
    st->action = nullptr;
    action();
  });
}

void Deadline::disarm() {
  state_->action = nullptr;
  state_->timer.cancel();
}

// ---- sockets ----

Result<tcp::acceptor> bind_cloexec_listener(const asio::any_io_executor& ex,
                                            const PeerAddress& address, std::uint16_t port) {
  const bool v6 = address.is_v6();
  auto listening = listen_tcp(std::span(address.bytes().data(), v6 ? 16 : 4), port);
  if (!listening) return fail(listening.error());
  UniqueFd fd = std::move(*listening);
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return fail(ec.message());
  fd.release();
  return acceptor;
}

std::uint16_t local_port(const tcp::acceptor& acceptor) {
  error_code ec;
  auto ep = acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<Result<AcceptedConnection, error_code>> accept_cloexec(tcp::acceptor& acceptor,
                                                                       asio::any_io_executor ex) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
    if (ec) co_return fail(ec);
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        co_return fail(errno_code(err));
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tcp::socket sock(ex);
      error_code aec;
      sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
      if (aec) {
        ::close(fd);
        continue;
      }
      std::optional<PeerAddress> peer;
      if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) peer = peer_of(ss);
      co_return AcceptedConnection{std::move(sock), peer};
    }
  }
}

asio::awaitable<Result<tcp::socket, error_code>> connect_cloexec(std::string address,
                                                                 std::uint16_t port,
                                                                 bool room_to_hold) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) co_return fail(ec);
  const tcp::endpoint endpoint(ip, port);
  const int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET,
                          SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return fail(errno_code(errno));
  tcp::socket sock(ex);
  sock.assign(ip.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(ec);
  }
  // Room to receive a whole held answer from the start (the system may
  // grant less): the server then sends it in its own time, instead of a
  // window at a time as the proxy reads (on loopback each read's window
  // update runs the server's next sending on the proxy's thread). Only
  // before connecting: a buffer raised later leaves the window as it was
  // first offered, and reads stall.
  if (room_to_hold && receive_room_allowed())
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUpstreamReceiveRoom, sizeof kUpstreamReceiveRoom);
  auto [cec] = co_await sock.async_connect(endpoint, tuple_awaitable);
  if (cec) co_return fail(cec);
  const int one = 1;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  co_return std::move(sock);
}

asio::awaitable<std::pair<error_code, std::size_t>> read_some(tcp::socket& s, char* data,
                                                              std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), data, size, MSG_DONTWAIT);
    if (n > 0) co_return std::pair{error_code{}, static_cast<std::size_t>(n)};
    if (n == 0) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::pair{errno_code(errno), std::size_t{0}};
    break;
  }
  auto [ec, n] = co_await s.async_read_some(asio::buffer(data, size), tuple_awaitable);
  co_return std::pair{ec, n};
}

void close_connection(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

asio::awaitable<bool> write_all_to(tcp::socket& s, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                            tuple_awaitable);
  co_return !ec;
}

asio::awaitable<bool> write_all_to(tcp::socket& s, std::string_view first, std::string_view second,
                                   std::string_view third) {
  const std::array<asio::const_buffer, 3> all{asio::buffer(first.data(), first.size()),
                                              asio::buffer(second.data(), second.size()),
                                              asio::buffer(third.data(), third.size())};
  if (first.empty() && second.empty() && third.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(s, all, tuple_awaitable);
  co_return !ec;
}

asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
  // Every loop of the preview (its runtime, a test's) is an io_context.
  auto& context = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return asio::make_strand(context);
}

asio::awaitable<void> relay_both_ways(tcp::socket& a, tcp::socket& b) {
  auto abort = [&a, &b] {
    close_quietly(a);
    close_quietly(b);
  };
  co_await relay_streams(
      a, b, [&a] { shutdown_sending(a); }, [&b] { shutdown_sending(b); }, abort);
}

asio::awaitable<void> pump_direction(tcp::socket& from, tcp::socket& to) {
  auto abort = [&from, &to] {
    close_quietly(from);
    close_quietly(to);
  };
  co_await pump(from, to, [&to] { shutdown_sending(to); }, abort);
}

asio::awaitable<std::shared_ptr<Pump>> Pump::start(tcp::socket& from, tcp::socket& to) {
  auto ex = co_await asio::this_coro::executor;
  auto task = std::make_shared<Pump>(ex);
  task->done_signal_.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, pump_direction(from, to), [task](std::exception_ptr) {
    task->done_ = true;
    task->done_signal_.cancel();
  });
  co_return task;
}

asio::awaitable<void> Pump::wait() {
  while (!done_) {
    auto [ec] = co_await done_signal_.async_wait(tuple_awaitable);
    (void)ec;
  }
}

// ---- the upstream ----

asio::awaitable<Result<tcp::socket, error_code>> connect_upstream(std::uint16_t port,
                                                                  bool room_to_hold) {
  auto v4 = co_await connect_cloexec("127.0.0.1", port, room_to_hold);
  if (v4) co_return std::move(*v4);
  auto v6 = co_await connect_cloexec("::1", port, room_to_hold);
  if (v6) co_return std::move(*v6);
  co_return fail(v4.error());
}

ssl::context& upstream_tls_config() {
  static std::once_flag once;
  static ssl::context* ctx = nullptr;
  std::call_once(once, [] {
    ctx = new ssl::context(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // LoopbackAnyCert: the upstream is a development server on this
    // computer with whatever certificate it made for itself; no chain, name
    // or date is checked. The handshake signature still is, against the key
    // the certificate presents.
    ctx->set_verify_mode(ssl::verify_none);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn);
  });
  return *ctx;
}

namespace {

using TlsStream = ssl::stream<tcp::socket>;

bool prepare_client(TlsStream& tls) {
  return SSL_set_tlsext_host_name(tls.native_handle(), kUpstreamTlsServerName) == 1;
}

}  // namespace

asio::awaitable<bool> enable_upstream_tls(PreviewState& state, std::uint16_t port,
                                          std::chrono::milliseconds handshake_limit) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await connect_upstream(port);
  if (!conn) co_return false;
  TlsStream tls(std::move(*conn), upstream_tls_config());
  if (!prepare_client(tls)) co_return false;
  Deadline deadline(ex);
  deadline.arm(handshake_limit, [&tls] {
    error_code ignored;
    tls.lowest_layer().close(ignored);
  });
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
  const bool expired = deadline.expired();
  deadline.disarm();
  {
    error_code ignored;
    tls.lowest_layer().close(ignored);  // nothing is sent over the probe
  }
  if (hec || expired) co_return false;

  auto bridge_ex = fresh_strand(ex);
  auto bound = bind_cloexec_listener(bridge_ex, *PeerAddress::parse("127.0.0.1"), 0);
  if (!bound) co_return false;
  auto listener = std::make_shared<tcp::acceptor>(std::move(*bound));
  const std::uint16_t bridge_port = local_port(*listener);
  if (bridge_port == 0) co_return false;
  asio::co_spawn(bridge_ex, run_tls_bridge(listener, port), asio::detached);
  std::weak_ptr<tcp::acceptor> weak = listener;
  state.record_tls_bridge(port, TlsBridgeEntry{true, bridge_port, [weak] {
                                                 auto acceptor = weak.lock();
                                                 if (!acceptor) return;
                                                 asio::post(acceptor->get_executor(), [acceptor] {
                                                   error_code ignored;
                                                   acceptor->close(ignored);
                                                 });
                                               }});
  co_return true;
}

asio::awaitable<void> run_tls_bridge(std::shared_ptr<tcp::acceptor> listener, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn_ex = fresh_strand(ex);
    auto accepted = co_await accept_cloexec(*listener, conn_ex);
    if (!accepted) break;
    asio::co_spawn(conn_ex, bridge_tls_connection(std::move(accepted->socket), port),
                   asio::detached);
  }
  error_code ignored;
  listener->close(ignored);
}

asio::awaitable<void> bridge_tls_connection(tcp::socket client, std::uint16_t port) {
  auto conn = co_await connect_upstream(port);
  if (!conn) {
    close_quietly(client);
    co_return;
  }
  TlsStream tls(std::move(*conn), upstream_tls_config());
  if (!prepare_client(tls)) {
    close_quietly(client);
    co_return;
  }
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) {
    close_quietly(client);
    close_quietly(tls.next_layer());
    co_return;
  }
  // The end of the client's requests is passed on as the end of the TCP
  // stream: a close_notify could only be sent by waiting for the server's,
  // which would swallow the rest of its answer.
  auto abort = [&] {
    close_quietly(client);
    close_quietly(tls.next_layer());
  };
  co_await relay_streams(
      client, tls, [&client] { shutdown_sending(client); },
      [&tls] { shutdown_sending(tls.next_layer()); }, abort);
  close_quietly(client);
  close_quietly(tls.next_layer());
}

// ---- answers ----

asio::awaitable<ResponseBody> read_response_body(std::string head, std::string received,
                                                 tcp::socket& upstream) {
  const auto te = header_value(head, "transfer-encoding");
  std::string te_lower = te.value_or("");
  for (char& c : te_lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool chunked = te_lower.find("chunked") != std::string::npos;
  std::optional<std::uint64_t> length;
  if (auto cl = header_value(head, "content-length")) length = parse_unsigned<std::uint64_t>(*cl);

  std::string held = std::move(received);
  // A known length is given its room once; a chunked body grows, never
  // past the limit and one read.
  constexpr std::size_t kMaxRoom = kMaxHeldBody + kHoldReadSize;
  if (length && *length <= kMaxHeldBody)
    reserve_exactly(held, std::max<std::size_t>(held.size(), static_cast<std::size_t>(*length)) +
                              kHoldReadSize);
  for (;;) {
    if (auto body = take_held_body(held, chunked, length)) co_return std::move(*body);
    if (held.size() > kMaxHeldBody) break;
    const std::size_t old = held.size();
    if (held.capacity() < old + kHoldReadSize)
      reserve_exactly(held, std::max(old + kHoldReadSize, std::min(held.capacity() * 2, kMaxRoom)));
    // Each read may fill the room there is (up to kLargestHoldRead): a body
    // of known length arrives in a few large reads instead of hundreds.
    const std::size_t room = std::min(held.capacity() - old, kLargestHoldRead);
    held.resize(old + room);
    auto [ec, n] = co_await read_some(upstream, held.data() + old, room);
    held.resize(old + n);
    if (ec || n == 0) break;
  }
  co_return ResponseBody{false, std::move(held)};
}

asio::awaitable<ForwardOutcome> forward_response_body(tcp::socket& client, tcp::socket& upstream,
                                                      std::string received, BodyFraming framing) {
  using Kind = BodyFraming::Kind;
  switch (framing.kind) {
    case Kind::kNone:
      co_return received.empty() ? ForwardOutcome::kReusable : ForwardOutcome::kNotReusable;
    case Kind::kLength: {
      const std::uint64_t total = framing.length;
      bool surplus = received.size() > total;
      std::uint64_t written = std::min<std::uint64_t>(total, received.size());
      if (!co_await write_all_to(client, std::string_view(received).substr(0, written)))
        co_return ForwardOutcome::kFailed;
      std::vector<char> buf(kForwardReadSize);
      while (written < total) {
        auto [ec, n] = co_await read_some(upstream, buf.data(), buf.size());
        if (n == 0 || (ec && n == 0)) co_return ForwardOutcome::kFailed;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, total - written));
        if (take < n) surplus = true;
        if (!co_await write_all_to(client, std::string_view(buf.data(), take)))
          co_return ForwardOutcome::kFailed;
        written += take;
        if (ec && written < total) co_return ForwardOutcome::kFailed;
      }
      co_return surplus ? ForwardOutcome::kNotReusable : ForwardOutcome::kReusable;
    }
    case Kind::kChunked: {
      ChunkedEndScanner scanner;
      std::size_t used = scanner.feed(received);
      if (!co_await write_all_to(client, std::string_view(received).substr(0, used)))
        co_return ForwardOutcome::kFailed;
      if (scanner.state() == ChunkedEndScanner::State::kFailed) co_return ForwardOutcome::kFailed;
      if (scanner.state() == ChunkedEndScanner::State::kDone)
        co_return used == received.size() ? ForwardOutcome::kReusable : ForwardOutcome::kNotReusable;
      std::vector<char> buf(kForwardReadSize);
      for (;;) {
        auto [ec, n] = co_await read_some(upstream, buf.data(), buf.size());
        if (n == 0) co_return ForwardOutcome::kFailed;
        used = scanner.feed(std::string_view(buf.data(), n));
        if (!co_await write_all_to(client, std::string_view(buf.data(), used)))
          co_return ForwardOutcome::kFailed;
        if (scanner.state() == ChunkedEndScanner::State::kFailed) co_return ForwardOutcome::kFailed;
        if (scanner.state() == ChunkedEndScanner::State::kDone)
          co_return used == n ? ForwardOutcome::kReusable : ForwardOutcome::kNotReusable;
        if (ec) co_return ForwardOutcome::kFailed;
      }
    }
    case Kind::kUntilClose: {
      if (!co_await write_all_to(client, received)) co_return ForwardOutcome::kFailed;
      std::vector<char> buf(kForwardReadSize);
      for (;;) {
        auto [ec, n] = co_await read_some(upstream, buf.data(), buf.size());
        if (n > 0 && !co_await write_all_to(client, std::string_view(buf.data(), n)))
          co_return ForwardOutcome::kFailed;
        if (ec == asio::error::eof) co_return ForwardOutcome::kNotReusable;
        if (ec) co_return ForwardOutcome::kFailed;
      }
    }
  }
  co_return ForwardOutcome::kFailed;
}

}  // namespace quarlo
