// The preview proxy's connections: the listener's accept loop, one task per
// client connection reading heads and handling them one at a time (pipelined
// requests in order), the authorisation and cookie redirect, the choice of
// exchange, and the streamed exchange.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "lib/fd.h"
#include "lib/utf8.h"
#include "preview/preview_proxy_internal.h"
#include "preview/preview_state.h"
#include "server/connection_caps.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice. GCC 12 also takes Asio's own frame allocator for a mismatched one
// where it inlines a coroutine into another; the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

using namespace preview_net;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadReadSize = 4096;
// A connection keeps at most this much room for received bytes while idle.
constexpr std::size_t kIdleBufferRoom = 8192;

// One client connection's place under the listener's caps, and in its
// count; the listener took both before starting it.
struct Place {
  std::shared_ptr<ConnectionCaps> caps;
  std::unique_ptr<ConnectionCaps::Lease> lease;
  std::atomic<std::size_t>& open;
  Place(std::shared_ptr<ConnectionCaps> c, std::unique_ptr<ConnectionCaps::Lease> l,
        std::atomic<std::size_t>& o)
      : caps(std::move(c)), lease(std::move(l)), open(o) {
    open.fetch_add(1);
  }
  ~Place() {
    lease.reset();
    open.fetch_sub(1);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
};

// The client socket while its connection waits for a head: then it may
// give way to a newcomer. Only touched on the connection's strand.
struct WaitingHead {
  tcp::socket* socket = nullptr;
};

asio::awaitable<bool> handle_preview_request(PreviewConnection& conn, PreviewState& state,
                                             std::string head) {
  auto authorised = authorise_preview_request(state, std::move(head));
  if (!authorised) {
    const std::string refusal = std::move(authorised.error().answer);
    co_await write_all_to(conn.client, refusal);
    co_return false;
  }
  const PreviewRequest& req = *authorised;
  ExchangeValues values;
  values.port = state.target_port.load();
  if (values.port == 0) {
    const std::string answer = error_response(kNoTargetStatus, kNoTargetBody);
    co_await write_all_to(conn.client, answer);
    co_return false;
  }
  values.https = forwarded_https(req.headers, conn.peer_is_loopback);

  if (req.is_get && req.token_from_query) {
    // The token becomes a cookie; the browser asks again without it.
    const auto [bufferable, length] = request_body_bufferable(req.head);
    const bool keep = bufferable && length == 0 && !wants_close(req.head);
    const std::string answer = cookie_redirect(req, values.https, keep);
    if (!co_await write_all_to(conn.client, answer)) co_return false;
    co_return keep;
  }

  values.public_origin = public_origin(req.headers, values.https, conn.peer_is_loopback);
  values.rewrite_host = grant_rewrite_host(state, req.token);
  values.origin_pair = zip_options(values.rewrite_host, values.public_origin);
  values.learn = req.is_get && !values.origin_pair && values.public_origin.has_value();
  values.set_cookie = req.token_from_query;

  const auto [bufferable, length] = request_body_bufferable(req.head);
  if (bufferable) co_return co_await buffered_exchange(conn, state, req, values, length);
  co_return co_await streamed_exchange(conn, state, req, values);
}

asio::awaitable<void> serve_preview_connection(tcp::socket client, std::optional<PeerAddress> peer,
                                               PreviewState& state, PreviewProxySettings settings,
                                               std::unique_ptr<Place> place,
                                               std::shared_ptr<WaitingHead> waiting) {
  auto ex = co_await asio::this_coro::executor;
  PreviewConnection conn{std::move(client), is_loopback_peer(peer), {}, std::nullopt, true};
  Deadline deadline(ex);
  ConnectionCaps::Slot& slot = place->lease->slot();
  for (;;) {
    // A silent client is cut off: unauthenticated connections must not pile
    // up on a listener open to the network.
    deadline.arm(conn.first_request ? settings.first_head_limit : settings.later_head_limit,
                 [&conn] {
                   error_code ignored;
                   conn.client.cancel(ignored);
                 });
    // Waiting for a head holds nothing but a place, which a newcomer from
    // another address may take at the cap.
    waiting->socket = &conn.client;
    place->caps->set_idle(slot, true);
    auto head = co_await read_http_head(conn.client, conn.buffer);
    place->caps->set_idle(slot, false);
    waiting->socket = nullptr;
    deadline.disarm();
    if (!head) {
      if (conn.first_request) {
        const std::string answer = error_response(kUnauthorizedStatus, kUnauthorizedBody);
        co_await write_all_to(conn.client, answer);
      }
      break;
    }
    conn.first_request = false;
    const bool keep = co_await handle_preview_request(conn, state, std::move(*head));
    if (!keep) break;
    if (conn.buffer.empty() && conn.buffer.capacity() > kIdleBufferRoom) conn.buffer.shrink_to_fit();
  }
  if (conn.kept_upstream) close_connection(conn.kept_upstream->second);
  close_connection(conn.client);
}

asio::awaitable<void> run_preview_listener(std::shared_ptr<tcp::acceptor> listener,
                                           PreviewState& state) {
  const PreviewProxySettings settings = state.proxy_settings;
  auto caps = std::make_shared<ConnectionCaps>(
      ConnectionCaps::Limits{settings.max_connections, settings.max_connections_per_address});
  for (;;) {
    // Connections are spread over the runtime's loops, each then served
    // on its own loop alone.
    asio::any_io_executor conn_ex = asio::make_strand(runtime_io_in_turn(state.runtime()));
    auto accepted = co_await accept_cloexec(*listener, conn_ex);
    if (!accepted) break;
    auto lease = accepted->peer ? caps->admit(*accepted->peer) : nullptr;
    if (!lease) {
      close_connection(accepted->socket);
      continue;
    }
    auto waiting = std::make_shared<WaitingHead>();
    lease->slot().give_way = [waiting, conn_ex] {
      asio::post(conn_ex, [waiting] {
        // Still waiting: otherwise its request has begun and it stays.
        if (waiting->socket) close_connection(*waiting->socket);
      });
    };
    auto place = std::make_unique<Place>(caps, std::move(lease), state.open_connections);
    asio::co_spawn(conn_ex,
                   serve_preview_connection(std::move(accepted->socket), accepted->peer, state,
                                            settings, std::move(place), std::move(waiting)),
                   asio::detached);
  }
  error_code ignored;
  listener->close(ignored);
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_http_head(tcp::socket& stream,
                                                           std::string& buffer) {
  std::size_t from = 0;
  for (;;) {
    if (buffer.size() >= 4) {
      const std::size_t p = buffer.find("\r\n\r\n", from);
      if (p != std::string::npos) {
        std::string head = utf8_lossy(std::string_view(buffer).substr(0, p + 4));
        buffer.erase(0, p + 4);
        co_return head;
      }
      from = buffer.size() - 3;
    }
    if (buffer.size() > kMaxHeadBytes) co_return std::nullopt;
    const std::size_t old = buffer.size();
    buffer.resize(old + kHeadReadSize);
    auto [ec, n] = co_await read_some(stream, buffer.data() + old, kHeadReadSize);
    buffer.resize(old + n);
    if (ec || n == 0) co_return std::nullopt;
  }
}

asio::awaitable<Result<tcp::socket, error_code>> open_upstream(PreviewState& state,
                                                               std::uint16_t port,
                                                               bool room_to_hold) {
  if (state.is_own_port(port)) co_return fail(error_code(ECONNREFUSED, boost::system::system_category()));
  std::optional<Result<tcp::socket, error_code>> conn;
  if (auto bridge = state.tls_bridge_port(port)) {
    conn.emplace(co_await connect_cloexec("127.0.0.1", *bridge, room_to_hold));
  } else {
    conn.emplace(co_await connect_upstream(port, room_to_hold));
  }
  if (!*conn) state.forget_tls_port(port);  // a bridge that went away is probed again later
  co_return std::move(*conn);
}

std::string upstream_head(const PreviewRequest& request, const ExchangeValues& values,
                          bool close_upstream) {
  std::string block = rewrite_request_origins(request.headers, values.public_origin, values.port);
  block = rewrite_host_header(block, values.port, values.origin_pair || values.learn);
  if (close_upstream) block = force_connection_close(block);
  return request.request_line + "\r\n" + block;
}

OffloadJob other_loop(PreviewState& state) {
  return [&state](std::function<void()> job) { post_to_other_loop(state.runtime(), std::move(job)); };
}

asio::awaitable<bool> streamed_exchange(PreviewConnection& conn, PreviewState& state,
                                        const PreviewRequest& request,
                                        const ExchangeValues& values) {
  if (conn.kept_upstream) {
    close_connection(conn.kept_upstream->second);
    conn.kept_upstream.reset();
  }
  auto opened = co_await open_upstream(state, values.port, values.rewrites());
  if (!opened) {
    const std::string answer = error_response(kUnreachableStatus, kUnreachableBody);
    co_await write_all_to(conn.client, answer);
    co_return false;
  }
  tcp::socket upstream = std::move(*opened);
  std::string head = upstream_head(request, values, true);
  head += conn.buffer;
  conn.buffer.clear();
  if (!co_await write_all_to(upstream, head)) co_return false;

  if (!values.origin_pair && !values.learn && !values.set_cookie) {
    co_await relay_both_ways(conn.client, upstream);
    close_connection(upstream);
    co_return false;
  }

  // The rest of the request goes on flowing while the answer is read, or a
  // large upload would wait for an answer that waits for it.
  auto to_upstream = co_await Pump::start(conn.client, upstream);
  std::string received;
  auto answer = co_await read_http_head(upstream, received);
  std::string out;
  if (answer) {
    out = rewrite_response_head(*answer, values.set_cookie, request.token, values.https,
                                values.rewrite_host, values.public_origin);
    if (!is_head_method(request.method)) {
      if (auto plan = body_rewrite_plan(*answer, values.origin_pair, values.learn)) {
        ResponseBody body = co_await read_response_body(*answer, std::move(received), upstream);
        if (body.complete) {
          const RewrittenAnswer rewritten =
              rewrite_response_answer(*plan, std::move(body.bytes), out, values.public_origin,
                                      values.https, state, request.token, other_loop(state));
          co_await write_all_to(conn.client, rewritten.head, rewritten.body, rewritten.rest);
          close_connection(upstream);
          close_connection(conn.client);
          co_await to_upstream->wait();
          co_return false;
        }
        received = std::move(body.bytes);
      }
    }
  }
  // Without a head, the bytes the upstream did send are passed on as they
  // are.
  out += received;
  received.clear();
  if (co_await write_all_to(conn.client, out)) {
    co_await pump_direction(upstream, conn.client);
  } else {
    close_connection(upstream);
    close_connection(conn.client);
  }
  co_await to_upstream->wait();
  close_connection(upstream);
  co_return false;
}

Result<std::uint16_t> start_preview_listener(PreviewState& state, const PeerAddress& address,
                                             std::uint16_t port) {
  auto& io = runtime_io(state.runtime());
  asio::any_io_executor ex = asio::make_strand(io);
  auto bound = bind_cloexec_listener(ex, address, port);
  if (!bound) return fail(bound.error());
  auto listener = std::make_shared<tcp::acceptor>(std::move(*bound));
  const std::uint16_t got = local_port(*listener);
  if (got == 0) return fail(errno_text(errno));
  asio::co_spawn(ex, run_preview_listener(listener, state), asio::detached);
  return got;
}

}  // namespace quarlo
