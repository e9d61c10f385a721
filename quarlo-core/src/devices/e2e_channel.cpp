#include "devices/e2e_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <random>

#include "auth/peer.h"
#include "devices/e2e.h"
#include "devices/relay_exec.h"
#include "lib/digest.h"
#include "lib/log.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/route_helpers.h"
#include "server/websocket_connection.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice. GCC 12 also takes Asio's own frame allocator for a mismatched one
// where it inlines a coroutine into another; the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// ---- settings and admission ----

namespace {

std::mutex g_settings_mu;
E2eSettings g_settings;

}  // namespace

E2eSettings e2e_channel_settings() {
  std::lock_guard lock(g_settings_mu);
  return g_settings;
}

void set_e2e_channel_settings(const E2eSettings& settings) {
  std::lock_guard lock(g_settings_mu);
  g_settings = settings;
}

E2eAdmission::Answer E2eAdmission::admit(const std::string& key, Clock::time_point now,
                                         std::chrono::milliseconds window) {
  std::uint32_t count = 0;
  {
    std::lock_guard lock(attempts_mu_);
    std::erase_if(attempts_, [&](const auto& e) { return now - e.second.window_start >= window; });
    auto [it, fresh] = attempts_.try_emplace(key, Attempts{0, now});
    if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
    count = it->second.count;
  }
  if (count > kE2eAttemptLimit) return Answer::kSlowDown;
  std::function<void()> drop;
  {
    std::lock_guard lock(slots_mu_);
    auto& mine = slots_[key];
    if (open_ < kE2eChannelsInAll && mine < kE2eChannelsPerClient) {
      ++mine;
      ++open_;
      return Answer::kAdmitted;
    }
    // A client at its own limit gets nothing more; one under it may take
    // the place of another client's half-open channel.
    auto victim = mine < kE2eChannelsPerClient ? takeover_victim(key) : std::nullopt;
    if (!victim) {
      if (mine == 0) slots_.erase(key);
      return Answer::kTooManyChannels;
    }
    // The slot changes hands: the counts in all stay, the clients' move.
    auto node = half_open_.extract(*victim);
    auto& theirs = slots_[node.mapped().key];
    if (theirs > 0) --theirs;
    if (theirs == 0) slots_.erase(node.mapped().key);
    ++slots_[key];
    taken_over_.insert(*victim);
    drop = std::move(node.mapped().close);
  }
  drop();
  return Answer::kAdmitted;
}

std::optional<E2eAdmission::HalfOpenId> E2eAdmission::takeover_victim(const std::string& key) const {
  std::optional<HalfOpenId> oldest;
  Clock::time_point since;
  for (const auto& [id, h] : half_open_) {
    // Not running yet (nothing could drop it), or the newcomer's own.
    if (!h.close || h.key == key) continue;
    if (!oldest || h.since < since) {
      oldest = id;
      since = h.since;
    }
  }
  return oldest;
}

void E2eAdmission::release(const std::string& key) {
  std::lock_guard lock(slots_mu_);
  if (open_ > 0) --open_;
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  if (it->second > 0) --it->second;
  if (it->second == 0) slots_.erase(it);
}

E2eAdmission::HalfOpenId E2eAdmission::hold_half_open(const std::string& key,
                                                      Clock::time_point now) {
  std::lock_guard lock(slots_mu_);
  const HalfOpenId id = next_half_open_++;
  half_open_.emplace(id, HalfOpen{key, now, {}});
  return id;
}

void E2eAdmission::set_closer(HalfOpenId id, std::function<void()> close) {
  std::lock_guard lock(slots_mu_);
  if (auto it = half_open_.find(id); it != half_open_.end()) it->second.close = std::move(close);
}

bool E2eAdmission::finish_half_open(HalfOpenId id) {
  std::lock_guard lock(slots_mu_);
  return half_open_.erase(id) > 0;
}

void E2eAdmission::release_channel(HalfOpenId id, const std::string& key) {
  {
    std::lock_guard lock(slots_mu_);
    if (taken_over_.erase(id) > 0) return;
    half_open_.erase(id);
  }
  release(key);
}

std::size_t E2eAdmission::half_open_channels() const {
  std::lock_guard lock(slots_mu_);
  std::size_t n = 0;
  for (const auto& [id, h] : half_open_) n += h.close ? 1 : 0;
  return n;
}

std::size_t E2eAdmission::open_channels() const {
  std::lock_guard lock(slots_mu_);
  return open_;
}

std::size_t E2eAdmission::open_channels(const std::string& key) const {
  std::lock_guard lock(slots_mu_);
  auto it = slots_.find(key);
  return it == slots_.end() ? 0 : it->second;
}

E2eAdmission& e2e_admission() {
  static E2eAdmission admission;
  return admission;
}

// ---- one channel ----

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// What the reader hands the session: a binary message, or the end of what
// a channel accepts (a text or close message, a read error, the end).
struct Incoming {
  bool binary = false;
  std::string bytes;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WebSocketConnection& c, std::shared_ptr<AppState> state, std::string key, bool remote,
          E2eSettings settings, std::shared_ptr<E2eSlotGuard> guard)
      : ws_(std::move(c.ws)),
        open_count_(std::move(c.open_count)),
        wake_(ws_.get_executor()),
        consumed_(ws_.get_executor()),
        writer_wake_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        state_(std::move(state)),
        key_(std::move(key)),
        remote_(remote),
        settings_(settings),
        guard_(std::move(guard)) {
    std::uint32_t seed = 0;
    random_fill(&seed, sizeof seed);
    rng_.seed(seed);
  }

  asio::awaitable<void> run();

 private:
  enum class Event { kShutdown, kWriterGone, kMessage, kTimeout };

  asio::awaitable<void> read_messages();
  asio::awaitable<void> writer();
  asio::awaitable<Event> next_event(bool watch_writer);
  asio::awaitable<bool> handle(std::string bytes);
  asio::awaitable<bool> send_frame(const OuterFrame& frame);
  asio::awaitable<void> end_channel();
  void writer_finished();
  void arm_ping();
  // The channel is over: its slot goes back, then the connection ends at
  // once (no reply, no close frame), so a phone that sees the end can count
  // on the slot.
  void finish() {
    guard_.reset();
    drop();
  }
  void drop() {
    boost::system::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
  void wake() { wake_.cancel(); }

  WebSocketStream ws_;
  std::shared_ptr<void> open_count_;
  asio::steady_timer wake_;         // the session's wait; cancelled by any source
  asio::steady_timer consumed_;     // the reader's wait until its message is taken
  asio::steady_timer writer_wake_;  // the writer's wait once its queue is closed
  asio::steady_timer ping_timer_;
  std::shared_ptr<AppState> state_;
  const std::string key_;
  const bool remote_;
  const E2eSettings settings_;
  std::shared_ptr<E2eSlotGuard> guard_;
  std::mt19937 rng_;

  std::optional<Incoming> incoming_;
  bool reader_stop_ = false;
  bool shutdown_ = false;
  bool taken_over_ = false;  // a newcomer took the slot before the handshake
  bool hello_done_ = false;
  Clock::time_point deadline_;

  std::shared_ptr<E2eChannel> channel_;
  std::shared_ptr<OuterQueue> queue_;
  std::shared_ptr<RelayExecutor> executor_;
  E2eReassembly reassembly_;
  asio::cancellation_signal writer_signal_;
  bool writer_done_ = false;
  bool stop_writer_ = false;
  bool ping_due_ = false;
};

asio::awaitable<void> Session::read_messages() {
  auto self = shared_from_this();
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    Incoming in;
    in.binary = !ec && ws_.got_binary();
    if (in.binary) in.bytes = beast::buffers_to_string(buffer.data());
    const bool last = !in.binary;
    incoming_ = std::move(in);
    wake();
    if (last) co_return;
    // One message at a time: the next is read once the session took this.
    while (incoming_ && !reader_stop_) {
      consumed_.expires_at(Clock::time_point::max());
      auto [wec] = co_await consumed_.async_wait(tuple_awaitable);
      (void)wec;
    }
    if (reader_stop_) co_return;
  }
}

// The first of: the daemon stopping, the writer gone, the next message, or
// the deadline; the ready sources are taken in a random order each pass.
asio::awaitable<Session::Event> Session::next_event(bool watch_writer) {
  for (;;) {
    std::array<Event, 3> order = {Event::kShutdown, Event::kWriterGone, Event::kMessage};
    std::shuffle(order.begin(), order.end(), rng_);
    for (Event e : order) {
      if (e == Event::kShutdown && (shutdown_ || taken_over_)) co_return e;
      if (e == Event::kWriterGone && watch_writer && writer_done_) co_return e;
      if (e == Event::kMessage && incoming_) co_return e;
    }
    if (Clock::now() >= deadline_) co_return Event::kTimeout;
    wake_.expires_at(deadline_);
    auto [ec] = co_await wake_.async_wait(tuple_awaitable);
    (void)ec;  // woken by a source, or the deadline: both are tested above
  }
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  ws_.read_message_max(kMaxRecordLen);
  ws_.auto_fragment(false);
  ws_.binary(true);
  // Pings and pongs: during the hello they change nothing; afterwards any
  // of them starts the idle time afresh.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (!hello_done_ || kind == websocket::frame_type::close) return;
    deadline_ = Clock::now() + settings_.idle;
    wake();
  });
  const std::weak_ptr<Session> weak = self;
  const auto strand = ws_.get_executor();
  const std::uint64_t on_stop = state_->shutdown.on_set([weak, strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) {
        s->shutdown_ = true;
        s->wake();
      }
    });
  });
  guard_->on_taken_over([weak, strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) {
        s->taken_over_ = true;
        s->wake();
      }
    });
  });
  asio::co_spawn(strand, read_messages(), asio::detached);

  // The hello: the first binary message within the hello time.
  deadline_ = Clock::now() + settings_.hello;
  const Event first = co_await next_event(false);
  if (first != Event::kMessage || !incoming_->binary) {
    reader_stop_ = true;
    consumed_.cancel();
    state_->shutdown.forget(on_stop);
    finish();
    co_return;
  }
  const std::string hello = std::move(incoming_->bytes);
  incoming_.reset();
  consumed_.cancel();
  auto hs = host_handshake(hello);
  if (!hs) {
    log_err("e2e: handshake refused (" + e2e_error_text(hs.error()) + ")");
    reader_stop_ = true;
    state_->shutdown.forget(on_stop);
    finish();
    co_return;
  }
  // From here the slot is the channel's, unless a newcomer took it first.
  if (taken_over_ || !guard_->handshake_done()) {
    reader_stop_ = true;
    state_->shutdown.forget(on_stop);
    finish();
    co_return;
  }
  const std::string reply = std::move(hs->reply);
  auto [wec, wn] = co_await ws_.async_write(asio::buffer(reply), tuple_awaitable);
  if (wec) {
    reader_stop_ = true;
    state_->shutdown.forget(on_stop);
    finish();
    co_return;
  }

  // Set-up: the channel's keys, the queue of answers, the writer, the
  // executor that replays this phone's frames as its client key.
  channel_ = std::make_shared<E2eChannel>(hs->p2h_key, hs->h2p_key);
  asio::any_io_executor io = strand;
  if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>())
    io = s->get_inner_executor();
  queue_ = make_outer_queue(io);
  hello_done_ = true;
  asio::co_spawn(strand, writer(), asio::detached);
  executor_ = new_relay_executor(io, loopback_client(), own_api_port(*state_),
                                 ExecutorPeer{key_, remote_}, queue_);

  for (;;) {
    deadline_ = Clock::now() + settings_.idle;
    const Event e = co_await next_event(true);
    if (e != Event::kMessage) break;
    Incoming in = std::move(*incoming_);
    incoming_.reset();
    consumed_.cancel();
    if (!in.binary) break;
    if (!co_await handle(std::move(in.bytes))) break;
  }
  co_await end_channel();
  state_->shutdown.forget(on_stop);
  finish();
}

// One record from the phone; false ends the channel.
asio::awaitable<bool> Session::handle(std::string bytes) {
  if (bytes.size() > kMaxRecordLen) co_return false;
  auto payload = channel_->open_record(bytes);
  if (!payload) co_return false;
  std::string text;
  switch (reassembly_.add(*payload, text)) {
    case E2eReassembly::Step::kEnd:
      co_return false;
    case E2eReassembly::Step::kMore:
      co_return true;
    case E2eReassembly::Step::kFrame:
      break;
  }
  auto frame = read_inner_frame(text);
  if (!frame) co_return false;
  co_await execute_inner_frame(*executor_, std::move(*frame));
  co_return true;
}

asio::awaitable<void> Session::end_channel() {
  co_await close_relay_executor(*executor_);
  stop_writer_ = true;
  writer_signal_.emit(asio::cancellation_type::terminal);
  writer_wake_.cancel();
  // The writer says goodbye within its grace, or is cut off.
  const auto until = Clock::now() + settings_.writer_grace;
  while (!writer_done_ && Clock::now() < until) {
    wake_.expires_at(until);
    auto [ec] = co_await wake_.async_wait(tuple_awaitable);
    (void)ec;
  }
  reader_stop_ = true;
  consumed_.cancel();
  ping_timer_.cancel();
  queue_->close();
  executor_.reset();
}

void Session::writer_finished() {
  writer_done_ = true;
  ping_timer_.cancel();
  wake();
}

void Session::arm_ping() {
  ping_timer_.expires_after(settings_.ping);
  ping_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || s->writer_done_) return;
    s->ping_due_ = true;
    s->writer_signal_.emit(asio::cancellation_type::terminal);
    s->writer_wake_.cancel();
    s->arm_ping();
  });
}

// A frame's text in sealed fragments; false when sealing or sending fails.
// Each record is sealed from the frame's own parts (a MiB of Base64 is not
// copied into the text first) into a buffer that need not be zeroed, and
// sent from there.
asio::awaitable<bool> Session::send_frame(const OuterFrame& frame) {
  auto text = outer_frame_text(frame);
  if (!text) co_return true;  // an unwritable frame is skipped
  const std::array<std::string_view, 3> parts = {text->head, text->body, text->tail};
  const auto fragments = frame_fragments(parts);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    std::size_t len = 1;
    for (auto piece : fragments[i]) len += piece.size();
    std::unique_ptr<std::uint8_t[]> record(new std::uint8_t[record_length(len)]);
    auto sealed = channel_->seal_fragment_into(i + 1 < fragments.size(), fragments[i], record.get());
    if (!sealed) co_return false;
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(record.get(), *sealed), tuple_awaitable);
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Session::writer() {
  auto self = shared_from_this();
  arm_ping();
  bool queue_closed = false;
  enum class Source { kStop, kPing, kFrame };
  for (;;) {
    std::array<Source, 3> order = {Source::kStop, Source::kPing, Source::kFrame};
    std::shuffle(order.begin(), order.end(), rng_);
    bool handled = false;
    for (Source s : order) {
      if (s == Source::kStop && stop_writer_) {
        auto [ec] = co_await ws_.async_close(websocket::close_reason{}, tuple_awaitable);
        (void)ec;
        writer_finished();
        co_return;
      }
      if (s == Source::kPing && ping_due_) {
        ping_due_ = false;
        auto [ec] = co_await ws_.async_ping({}, tuple_awaitable);
        if (ec) {
          writer_finished();
          co_return;
        }
        handled = true;
        break;
      }
      if (s == Source::kFrame && !queue_closed) {
        std::optional<OuterFrame> frame;
        queue_->try_receive([&frame](boost::system::error_code ec, OuterFrame f) {
          if (!ec) frame = std::move(f);
        });
        if (!frame) continue;
        if (!co_await send_frame(*frame)) {
          writer_finished();
          co_return;
        }
        handled = true;
        break;
      }
    }
    if (handled) continue;
    auto slot = writer_signal_.slot();
    if (queue_closed) {
      writer_wake_.expires_at(Clock::time_point::max());
      auto [ec] = co_await writer_wake_.async_wait(asio::bind_cancellation_slot(slot, tuple_awaitable));
      (void)ec;
      continue;
    }
    auto [ec, frame] =
        co_await queue_->async_receive(asio::bind_cancellation_slot(slot, tuple_awaitable));
    if (!ec) {
      if (!co_await send_frame(frame)) {
        writer_finished();
        co_return;
      }
    } else if (!queue_->is_open()) {
      queue_closed = true;
    }
  }
}

void start_e2e_channel(std::unique_ptr<WebSocketConnection> conn, std::shared_ptr<AppState> state,
                       std::string key, bool remote, E2eSettings settings,
                       std::shared_ptr<E2eSlotGuard> guard) {
  const auto strand = conn->ws.get_executor();  // before the session takes the socket
  auto session = std::make_shared<Session>(*conn, std::move(state), std::move(key), remote,
                                           settings, std::move(guard));
  auto run = [session]() { return session->run(); };
  asio::co_spawn(strand, run, asio::detached);
}

}  // namespace

HttpResponse e2e_upgrade(const std::shared_ptr<AppState>& state, Request& req) {
  // Not an upgrade at all: refused the way /ws refuses it, no attempt counted.
  if (auto refused = websocket_handshake_refusal(req)) return std::move(*refused);
  std::string key = client_address(req.peer, req.headers);
  const bool remote = !is_private_network_peer(req.peer, req.headers);
  const E2eSettings settings = e2e_channel_settings();
  auto& admission = e2e_admission();
  switch (admission.admit(key, Clock::now(), settings.attempt_window)) {
    case E2eAdmission::Answer::kSlowDown:
      return HttpResponse(slow_down_reply());
    case E2eAdmission::Answer::kTooManyChannels:
      return HttpResponse::json(503, json::Json{{"error", "too many e2e channels"}});
    case E2eAdmission::Answer::kAdmitted:
      break;
  }
  // The guard rides in the start function: an upgrade that never completes
  // drops the function uncalled, and with it the slot.
  auto guard = std::make_shared<E2eSlotGuard>(admission, key);
  auto upgrade = std::make_shared<WebSocketUpgrade>();
  upgrade->start = [state, key, remote, settings, guard](std::unique_ptr<WebSocketConnection> c) {
    start_e2e_channel(std::move(c), state, key, remote, settings, guard);
  };
  HttpResponse r;
  r.status = 101;
  r.websocket_upgrade = std::move(upgrade);
  return r;
}

}  // namespace quarlo
