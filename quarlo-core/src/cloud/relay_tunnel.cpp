#include "cloud/relay_tunnel.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <variant>

#include "cloud/machine_hash.h"
#include "devices/relay_exec.h"
#include "devices/relay_gate.h"
#include "foundation/cloud_notices.h"
#include "foundation/relay_tunnel.h"
#include "foundation/settings.h"
#include "lib/log.h"
#include "lib/numbers.h"
#include "server/asio_blocking.h"
#include "usage/usage.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals and references instead): GCC 12 destroys some
// such temporaries twice.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- pure parts ----

std::string relay_address(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string out;
  if (url.starts_with("https://")) {
    out = "wss://" + std::string(url.substr(8));
  } else if (url.starts_with("http://")) {
    out = "ws://" + std::string(url.substr(7));
  } else {
    out = "wss://" + std::string(url);
  }
  return out + "/api/relay/tunnel";
}

Result<RelayEndpoint> relay_endpoint(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return fail("not an address: " + parsed.error().message());
  const auto& u = *parsed;
  RelayEndpoint ep;
  if (u.scheme() == "wss") {
    ep.tls = true;
  } else if (u.scheme() != "ws") {
    return fail("not a WebSocket address");
  }
  if (u.has_userinfo()) return fail("a user part is not allowed");
  ep.host = u.host_address();
  if (ep.host.empty()) return fail("no host");
  if (u.has_port()) {
    auto port = parse_unsigned<std::uint16_t>(u.port());
    if (!port || *port == 0) return fail("bad port");
    ep.port = *port;
  } else {
    ep.port = ep.tls ? 443 : 80;
  }
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

bool bearer_header_valid(std::string_view token) {
  for (unsigned char c : token) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

std::string compact_duration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string out = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

RelayHooks default_relay_hooks() {
  RelayHooks h;
  h.link_outcome = [](const std::string& url, bool accepted) { relay_link_outcome(url, accepted); };
  h.clear_account_notices = [] { clear_account_notices(); };
  h.note_version_too_old = [](std::string_view via) { note_version_too_old(via); };
  h.note_account_suspended = [](std::string_view via) { note_account_suspended(via); };
  h.note_relay_machine_mismatch = [] { note_relay_machine_mismatch(); };
  h.record_relay_reconnect = [](std::chrono::milliseconds d) { record_relay_reconnect(d); };
  h.machine_hash = [] { return machine_hash(); };
  h.refuse_plaintext = [] { return refuse_plaintext_relay(); };
  // The preview proxy's port comes from whoever starts the relay: it
  // belongs to the daemon's state, not to these process-wide hooks.
  return h;
}

// ---- the handle ----

struct RelayTunnelHandle::State {
  mutable std::mutex mu;
  mutable std::condition_variable done_cv;
  bool finished = false;
  std::optional<RelayEnd> result;
  std::vector<std::function<void()>> on_done;
  std::function<void()> cancel;  // set at spawn; posts onto the task's strand

  void finish(std::optional<RelayEnd> r) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu);
      finished = true;
      result = r;
      callbacks.swap(on_done);
      cancel = nullptr;
    }
    done_cv.notify_all();
    for (auto& f : callbacks) f();
  }
};

bool RelayTunnelHandle::finished() const {
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

std::optional<RelayEnd> RelayTunnelHandle::result() const {
  std::lock_guard lock(state_->mu);
  return state_->result;
}

void RelayTunnelHandle::cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(state_->mu);
    cancel = state_->cancel;
  }
  if (cancel) cancel();
}

void RelayTunnelHandle::wait() const {
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->finished; });
}

bool RelayTunnelHandle::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->done_cv.wait_for(lock, limit, [&] { return state_->finished; });
}

void RelayTunnelHandle::on_finished(std::function<void()> done) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->finished) {
      state_->on_done.push_back(std::move(done));
      return;
    }
  }
  done();
}

// ---- the task ----

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One hub connection. Every member is touched on the task's strand only.
struct Conn {
  explicit Conn(const Strand& strand)
      : resolver(strand), control_wake(strand), reader_go(strand) {}

  tcp::resolver resolver;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  bool aborted = false;
  bool connect_over = false;  // the connect limit no longer applies

  Clock::time_point last_message;
  // The message the reader handed over, waiting for the loop.
  std::optional<std::string> message;
  bool message_is_text = false;
  bool read_ended = false;
  bool closed_by_hub = false;
  std::optional<std::uint16_t> close_code;
  bool reader_done = false;
  bool writer_done = false;
  bool writer_stop = false;
  std::deque<std::string> control;  // our pings' payloads
  asio::steady_timer control_wake;
  asio::steady_timer reader_go;
  std::shared_ptr<OuterQueue> outgoing;
  bool counted = false;

  // Ends every operation in flight: resolving, connecting, reading, writing.
  void abort() {
    aborted = true;
    resolver.cancel();
    boost::system::error_code ec;
    std::visit(
        [&](auto& p) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
            if (p) beast::get_lowest_layer(*p).socket().close(ec);
          }
        },
        ws);
    control_wake.cancel();
    reader_go.cancel();
  }
};

struct Task : std::enable_shared_from_this<Task> {
  Task(asio::io_context& loop, RelayTunnelInputs inputs, ReachReceiver stop_rx,
       std::shared_ptr<ssl::context> tls_ctx)
      : strand(asio::make_strand(loop)),
        in(std::move(inputs)),
        stop(std::move(stop_rx)),
        tls(std::move(tls_ctx)),
        wake(strand) {}

  Strand strand;
  RelayTunnelInputs in;
  ReachReceiver stop;
  std::shared_ptr<ssl::context> tls;
  // The task's one waiting point: every event cancels it after setting its
  // flag, and every wait looks at the flags first, so no event is missed.
  asio::steady_timer wake;
  bool cancelled = false;
  bool stop_event = false;
  std::optional<std::uint64_t> stop_wait;
  std::shared_ptr<Conn> conn;

  std::chrono::nanoseconds backoff{};
  bool ever_confirmed = false;
  std::optional<Clock::time_point> outage_start;
  std::mt19937_64 rng;

  void notify() { wake.cancel(); }

  // Watches the stop value until the next notify-driven look at it.
  void watch_stop() {
    if (stop_wait) return;
    std::weak_ptr<Task> weak = weak_from_this();
    auto strand_copy = strand;
    stop_wait = stop.wait_changed([weak, strand_copy] {
      asio::post(strand_copy, [weak] {
        if (auto self = weak.lock()) {
          self->stop_wait.reset();
          self->stop_event = true;
          self->notify();
        }
      });
    });
  }
  void unwatch_stop() {
    if (stop_wait) stop.cancel_wait(*stop_wait);
    stop_wait.reset();
  }

  awaitable<void> wait_until(Clock::time_point deadline) {
    wake.expires_at(deadline);
    co_await wake.async_wait(as_tuple_awaitable);
  }

  // A blocking hook, run on the pool and waited for.
  awaitable<void> blocking(const std::function<void()>& f) {
    if (!in.pool) {
      f();
      co_return;
    }
    auto job = [f] {
      f();
      return 0;
    };
    co_await run_blocking(*in.pool, job);
  }
};

// Puts the process-wide counts and the connected flag right however the
// task ends.
struct CountGuard {
  explicit CountGuard(Task& t) : task(t) { relay_tunnel_task_count.fetch_add(1); }
  ~CountGuard() {
    release_conn();
    relay_tunnel_task_count.fetch_sub(1);
  }
  void release_conn() {
    if (task.conn && task.conn->counted) {
      task.conn->counted = false;
      relay_connection_count.fetch_sub(1);
    }
    if (task.in.connected) task.in.connected->store(false);
  }
  Task& task;
};

enum class ConnEnd { Again, LinkRefused, GiveUp, Cancelled };

constexpr std::size_t kTunnelWriteBuffer = 256 << 10;

template <class Ws>
void prepare_stream(Ws& ws, Task& task, const std::shared_ptr<Conn>& conn,
                    const std::string& auth, const std::optional<std::string>& hash) {
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([auth, hash](websocket::request_type& req) {
    req.set(beast::http::field::authorization, auth);
    if (hash) req.set("X-Machine-Hash", *hash);
  }));
  ws.read_message_max(task.in.settings.read_message_max);
  // A client masks what it sends through this buffer, a frame per buffer:
  // the default 4 KiB made a MiB answer 256 masked writes and TLS records,
  // 64 KiB still 22 frames, each a pass and a send of its own.
  ws.write_buffer_bytes(kTunnelWriteBuffer);
  std::weak_ptr<Conn> weak = conn;
  ws.control_callback([weak](websocket::frame_type, beast::string_view) {
    if (auto c = weak.lock()) c->last_message = Clock::now();
  });
}

std::string host_header(const RelayEndpoint& ep) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ep.host, ec);
  std::string host = (!ec && addr.is_v6()) ? "[" + ep.host + "]" : ep.host;
  const std::uint16_t def = ep.tls ? 443 : 80;
  if (ep.port != def) host += ":" + std::to_string(ep.port);
  return host;
}

// Resolve, connect, TLS and upgrade, all within the connect limit. False on
// any failure, the limit included.
awaitable<bool> connect(Task& task, const std::shared_ptr<Conn>& conn, const RelayEndpoint& ep,
                        const std::string& auth, const std::optional<std::string>& hash) {
  auto watchdog = std::make_shared<asio::steady_timer>(task.strand);
  watchdog->expires_after(task.in.settings.connect_limit);
  watchdog->async_wait([conn](boost::system::error_code ec) {
    if (!ec && !conn->connect_over) conn->abort();
  });
  struct StopWatchdog {
    std::shared_ptr<asio::steady_timer> t;
    std::shared_ptr<Conn> c;
    ~StopWatchdog() {
      c->connect_over = true;
      t->cancel();
    }
  } stop_watchdog{watchdog, conn};

  const std::string service = std::to_string(ep.port);
  auto [rec, results] = co_await conn->resolver.async_resolve(ep.host, service, as_tuple_awaitable);
  if (rec || conn->aborted) co_return false;

  auto finish = [&](auto& ws) -> awaitable<bool> {
    prepare_stream(ws, task, conn, auth, hash);
    auto [cec, endpoint] =
        co_await beast::get_lowest_layer(ws).async_connect(results, as_tuple_awaitable);
    if (cec || conn->aborted) co_return false;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
      auto& stream = ws.next_layer();
      stream.set_verify_mode(ssl::verify_peer);
      SSL* s = stream.native_handle();
      boost::system::error_code aec;
      auto addr = asio::ip::make_address(ep.host, aec);
      if (!aec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), ep.host.c_str()) != 1) co_return false;
      } else {
        if (SSL_set_tlsext_host_name(s, ep.host.c_str()) != 1) co_return false;
        if (SSL_set1_host(s, ep.host.c_str()) != 1) co_return false;
      }
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, as_tuple_awaitable);
      if (hec || conn->aborted) co_return false;
    }
    const std::string host = host_header(ep);
    auto [wec] = co_await ws.async_handshake(host, ep.target, as_tuple_awaitable);
    if (wec || conn->aborted) co_return false;
    co_return true;
  };

  if (ep.tls) {
    if (!task.tls) {
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      boost::system::error_code ec;
      ctx->set_default_verify_paths(ec);
      ctx->set_verify_mode(ssl::verify_peer);
      task.tls = ctx;
    }
    auto& ws = conn->ws.emplace<std::unique_ptr<TlsWs>>(std::make_unique<TlsWs>(task.strand, *task.tls));
    co_return co_await finish(*ws);
  }
  auto& ws = conn->ws.emplace<std::unique_ptr<PlainWs>>(std::make_unique<PlainWs>(task.strand));
  co_return co_await finish(*ws);
}

// The connection's only reader: hands each message to the loop and reads
// the next one only once the loop is done with it.
template <class Ws>
awaitable<void> reader(std::shared_ptr<Task> task, std::shared_ptr<Conn> conn, Ws* ws) {
  beast::flat_buffer buffer(task->in.settings.read_message_max);
  while (!conn->aborted) {
    auto [ec, n] = co_await ws->async_read(buffer, as_tuple_awaitable);
    conn->last_message = Clock::now();
    if (ec) {
      if (ec == websocket::error::closed) {
        conn->closed_by_hub = true;
        if (ws->reason().code != websocket::close_code::none) conn->close_code = ws->reason().code;
      }
      conn->read_ended = true;
      break;
    }
    conn->message = beast::buffers_to_string(buffer.data());
    conn->message_is_text = ws->got_text();
    buffer.consume(buffer.size());
    if (buffer.capacity() > (1u << 20)) buffer.shrink_to_fit();
    task->notify();
    while (conn->message && !conn->aborted) {
      conn->reader_go.expires_at(Clock::time_point::max());
      co_await conn->reader_go.async_wait(as_tuple_awaitable);
    }
  }
  conn->reader_done = true;
  task->notify();
}

// The connection's only writer: the greeting, then our pings before any
// outer frame.
template <class Ws>
awaitable<void> writer(std::shared_ptr<Task> task, std::shared_ptr<Conn> conn, Ws* ws) {
  namespace ex = asio::experimental;
  ws->text(true);
  auto hello = hello_frame_text();
  const auto hello_buffer = asio::buffer(hello);
  auto [hec, hn] = co_await ws->async_write(hello_buffer, as_tuple_awaitable);
  bool ok = !hec;
  std::optional<OuterFrame> held;
  while (ok && !conn->writer_stop) {
    if (!conn->control.empty()) {
      auto payload = std::move(conn->control.front());
      conn->control.pop_front();
      const websocket::ping_data data(payload);
      auto [pec] = co_await ws->async_ping(data, as_tuple_awaitable);
      ok = !pec;
      continue;
    }
    if (held) {
      auto frame = std::move(*held);
      held.reset();
      // A large body goes out from the frame itself, not joined into one text first.
      auto text = outer_frame_text(frame);
      if (!text) continue;
      const std::array<asio::const_buffer, 3> parts{
          asio::buffer(text->head), asio::buffer(text->body.data(), text->body.size()),
          asio::buffer(text->tail)};
      ws->text(true);
      auto [wec, wn] = co_await ws->async_write(parts, as_tuple_awaitable);
      ok = !wec;
      continue;
    }
    conn->control_wake.expires_at(Clock::time_point::max());
    auto group = ex::make_parallel_group(conn->outgoing->async_receive(asio::deferred),
                                         conn->control_wake.async_wait(asio::deferred));
    auto [order, rec, frame, tec] = co_await group.async_wait(ex::wait_for_one(), use_awaitable);
    (void)tec;
    if (!rec) {
      held = std::move(frame);
    } else if (order[0] == 0) {
      break;  // the queue closed
    }
  }
  conn->writer_done = true;
  task->notify();
}

struct Message {
  bool text;
  std::string data;
};

// Runs one connection until it ends; the caller releases it.
template <class Ws>
awaitable<ConnEnd> run_connection(const std::shared_ptr<Task>& task,
                                  const std::shared_ptr<Conn>& conn, Ws& ws) {
  const auto& settings = task->in.settings;
  conn->outgoing = make_outer_queue(task->strand, settings.outgoing_queue);
  auto client = std::make_shared<RelayHttpClient>();
  client->total_timeout = settings.executor_http;
  client->head_timeout = settings.executor_http;
  auto executor = new_relay_executor(task->strand, client, task->in.port, std::nullopt, conn->outgoing);
  if (task->in.hooks.preview_port) set_preview_port_source(*executor, task->in.hooks.preview_port);

  asio::co_spawn(task->strand, writer(task, conn, &ws), asio::detached);
  asio::co_spawn(task->strand, reader(task, conn, &ws), asio::detached);

  conn->last_message = Clock::now();
  auto next_ping = conn->last_message + settings.ping_interval;
  ConnEnd end = ConnEnd::Again;
  bool link_refused = false;
  bool give_up = false;
  unsigned rotation = 0;

  bool ending = false;
  while (!ending) {
    if (task->cancelled) {
      end = ConnEnd::Cancelled;
      break;
    }
    task->watch_stop();
    const auto now = Clock::now();
    // The events have no priority: which one is looked at first rotates.
    bool handled = false;
    for (unsigned k = 0; k < 5 && !handled && !ending; ++k) {
      switch ((rotation + k) % 5) {
        case 0:
          if (task->stop_event) {
            task->stop_event = false;
            if (task->stop.read()) ending = true;
            handled = true;
          }
          break;
        case 1:
          if (conn->writer_done) ending = handled = true;
          break;
        case 2:
          if (now - conn->last_message >= settings.silence_limit) ending = handled = true;
          break;
        case 3:
          if (now >= next_ping) {
            if (conn->control.size() < settings.control_queue) conn->control.emplace_back();
            conn->control_wake.cancel();
            next_ping += settings.ping_interval;
            handled = true;
          }
          break;
        case 4:
          if (conn->message) {
            Message m{conn->message_is_text, std::move(*conn->message)};
            conn->message.reset();
            handled = true;
            if (m.text) {
              if (auto control = read_hub_control(m.data)) {
                if (auto* ack = std::get_if<HelloAck>(&*control)) {
                  for (const auto& cap : ack->caps) {
                    if (cap == kStreamCapability) set_stream_all(*executor);
                  }
                } else {
                  {
                    std::function<void()> job = [h = task->in.hooks.clear_account_notices] {
                      if (h) h();
                    };
                    co_await task->blocking(job);
                  }
                  if (!conn->counted) {
                    conn->counted = true;
                    relay_connection_count.fetch_add(1);
                  }
                  if (task->in.connected) task->in.connected->store(true);
                  task->ever_confirmed = true;
                  if (task->outage_start) {
                    auto outage = std::chrono::duration_cast<std::chrono::milliseconds>(
                        Clock::now() - *task->outage_start);
                    task->outage_start.reset();
                    {
                      std::function<void()> job = [h = task->in.hooks.record_relay_reconnect,
                                                   outage] {
                        if (h) h(outage);
                      };
                      co_await task->blocking(job);
                    }
                  }
                  task->backoff = settings.backoff_first;
                  link_rejected.store(false);
                  {
                    std::function<void()> job = [h = task->in.hooks.link_outcome,
                                                 url = task->in.url] {
                      if (h) h(url, true);
                    };
                    co_await task->blocking(job);
                  }
                }
              } else if (auto frame = read_inner_frame(m.data)) {
                const bool refuse =
                    task->in.hooks.refuse_plaintext ? task->in.hooks.refuse_plaintext() : true;
                if (plaintext_frame_allowed(*frame, refuse)) {
                  co_await execute_inner_frame(*executor, std::move(*frame));
                } else if (auto answer = refuse_plaintext_frame(std::move(*frame))) {
                  (void)conn->outgoing->try_send(boost::system::error_code{}, std::move(*answer));
                }
              }
            }
            conn->reader_go.cancel();
          } else if (conn->read_ended) {
            handled = ending = true;
            if (conn->closed_by_hub && conn->close_code) {
              switch (*conn->close_code) {
                case 4400:
                case 4426: {
                  std::string via = "relay_" + std::to_string(*conn->close_code);
                  {
                    std::function<void()> job = [h = task->in.hooks.note_version_too_old, via] {
                      if (h) h(via);
                    };
                    co_await task->blocking(job);
                  }
                  give_up = true;
                  break;
                }
                case 4401:
                  link_refused = true;
                  break;
                case 4403: {
                  std::function<void()> job = [h = task->in.hooks.note_relay_machine_mismatch] {
                    if (h) h();
                  };
                  co_await task->blocking(job);
                  link_refused = true;
                  break;
                }
                case 4423: {
                  std::function<void()> job = [h = task->in.hooks.note_account_suspended] {
                    if (h) h("relay_4423");
                  };
                  co_await task->blocking(job);
                  give_up = true;
                  break;
                }
                case 4429:
                  log_err("relay: hub rate-limited this link (4429), backing off up to " +
                          compact_duration(task->backoff));
                  break;
                default:
                  break;
              }
            }
          }
          break;
      }
    }
    ++rotation;
    if (ending || handled) continue;
    const auto deadline = std::min(conn->last_message + settings.silence_limit, next_ping);
    co_await task->wait_until(deadline);
  }

  // End of the connection: the executor first, then the writer and reader.
  co_await close_relay_executor(*executor);
  conn->writer_stop = true;
  conn->outgoing->close();
  conn->abort();
  while (!conn->reader_done || !conn->writer_done) {
    co_await task->wait_until(Clock::time_point::max());
  }
  if (end == ConnEnd::Cancelled) co_return end;
  if (link_refused) co_return ConnEnd::LinkRefused;
  if (give_up) co_return ConnEnd::GiveUp;
  co_return ConnEnd::Again;
}

awaitable<std::optional<RelayEnd>> run_relay_tunnel(std::shared_ptr<Task> task) {
  CountGuard guard(*task);
  struct Unwatch {
    Task& t;
    ~Unwatch() { t.unwatch_stop(); }
  } unwatch{*task};
  const auto& settings = task->in.settings;
  task->backoff = settings.backoff_first;

  BackoffDraw draw = task->in.draw;
  if (!draw) {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      co_return RelayEnd::Stopped;
    }
    task->rng.seed(seed);
    draw = [task = task.get()](std::chrono::nanoseconds low, std::chrono::nanoseconds high) {
      std::uniform_int_distribution<std::int64_t> dist(low.count(), high.count());
      return std::chrono::nanoseconds(dist(task->rng));
    };
  }

  const std::string address = relay_address(task->in.url);
  for (;;) {
    if (task->cancelled) co_return std::nullopt;
    if (task->stop.read()) co_return RelayEnd::Stopped;
    auto ep = relay_endpoint(address);
    if (!ep) co_return RelayEnd::Stopped;
    const std::string auth = "Bearer " + task->in.token;
    if (!bearer_header_valid(task->in.token)) co_return RelayEnd::Stopped;
    std::optional<std::string> hash;
    if (task->in.hooks.machine_hash) hash = task->in.hooks.machine_hash();

    task->conn = std::make_shared<Conn>(task->strand);
    auto conn = task->conn;
    const bool connected = co_await connect(*task, conn, *ep, auth, hash);
    if (task->cancelled) co_return std::nullopt;
    if (connected) {
      ConnEnd end = ConnEnd::Again;
      if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&conn->ws)) {
        end = co_await run_connection(task, conn, **plain);
      } else {
        end = co_await run_connection(task, conn, *std::get<std::unique_ptr<TlsWs>>(conn->ws));
      }
      if (end == ConnEnd::Cancelled) co_return std::nullopt;
      if (end == ConnEnd::LinkRefused) {
        link_rejected.store(true);
        {
          std::function<void()> job = [h = task->in.hooks.link_outcome, url = task->in.url] {
            if (h) h(url, false);
          };
          co_await task->blocking(job);
        }
        log_err(
            "relay: the hub rejected this computer's link (4401 invalid or revoked token) — not "
            "retrying; link this computer again");
      }
      guard.release_conn();
      task->conn.reset();
      if (end == ConnEnd::LinkRefused || end == ConnEnd::GiveUp) co_return RelayEnd::LinkRefused;
    } else {
      task->conn.reset();
    }

    // Back-off.
    if (task->ever_confirmed && !task->outage_start) task->outage_start = Clock::now();
    if (task->stop.read()) co_return RelayEnd::Stopped;
    const std::chrono::nanoseconds b = task->backoff;
    const std::chrono::nanoseconds low = std::min<std::chrono::nanoseconds>(settings.backoff_floor, b);
    const auto delay = low == b ? b : draw(low, b);
    task->backoff = std::min<std::chrono::nanoseconds>(2 * b, settings.backoff_cap);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    task->stop_event = false;
    while (!task->cancelled && !task->stop_event && Clock::now() < until) {
      task->watch_stop();
      co_await task->wait_until(until);
    }
  }
}

}  // namespace

RelayTunnelHandle spawn_relay_tunnel(RelayTunnelInputs inputs, ReachReceiver stop,
                                     asio::io_context& loop, std::shared_ptr<ssl::context> tls) {
  auto state = std::make_shared<RelayTunnelHandle::State>();
  auto task = std::make_shared<Task>(loop, std::move(inputs), std::move(stop), std::move(tls));
  std::weak_ptr<Task> weak = task;
  state->cancel = [weak, strand = task->strand] {
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) {
        t->cancelled = true;
        if (t->conn) t->conn->abort();
        t->notify();
      }
    });
  };
  asio::co_spawn(task->strand, run_relay_tunnel(task),
                 [state, task](std::exception_ptr error, std::optional<RelayEnd> end) {
                   if (error) end.reset();
                   task->conn.reset();
                   state->finish(end);
                 });
  return RelayTunnelHandle(state);
}

}  // namespace quarlo
