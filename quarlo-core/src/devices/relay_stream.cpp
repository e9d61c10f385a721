// One bridged WebSocket stream: a Beast client on 127.0.0.1 whose messages
// go to the phone as `ws_data`, fed from the phone's `ws_data` through the
// stream's queue, and whose end is reported with one `ws_close`.
//
// Two tasks per stream on one strand: the reader (this file's
// run_loopback_stream) reads the local side and writes frames for the
// phone; the writer (pump_to_local) writes the queue's messages to the local
// side. A read is never cancelled: when the stream is stopped (the phone
// closed it, its queue overflowed, the executor is closing), the writer
// sends a close without status and the reader reads on until the local side
// answers it, sending nothing more; a local side that never answers is cut
// off after a grace period.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

#include "devices/relay_exec_internal.h"
#include "lib/encoding.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice. GCC 12 also takes Asio's own frame allocator for a mismatched one
// where it inlines a coroutine into another; the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo::relay_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The close towards the local side when the queue is gone may take this
// long; a stopped stream's local side gets this long to answer its close.
constexpr auto kCloseWait = std::chrono::seconds(1);
constexpr auto kStopGrace = std::chrono::seconds(2);

constexpr std::uint16_t kCloseInternal = 1011;
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::string_view kConnectFailed = "Failed to connect to local service: ";
constexpr std::string_view kLocalEnded = "local stream ended";

bool token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header the handshake request can carry: a token name and a value
// without control characters (tab aside). Others are skipped without a word.
bool settable(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name)
    if (!token_char(static_cast<unsigned char>(c))) return false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

class StreamTask : public std::enable_shared_from_this<StreamTask> {
 public:
  StreamTask(std::shared_ptr<ExecCore> core, StreamJob job)
      : core_(std::move(core)),
        job_(std::move(job)),
        ws_(job_.stop->strand()),
        pump_wake_(job_.stop->strand()),
        grace_(job_.stop->strand()) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<void> pump_to_local();
  void on_stop();
  void cut_off() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  // A frame for the phone after the stream is over (the stop signal has
  // fired by then): straight to the queue, waiting for room.
  asio::awaitable<void> send_final(OuterFrame frame) {
    auto [ec] = co_await core_->outgoing->async_send(boost::system::error_code{},
                                                     std::move(frame), tuple_awaitable);
    (void)ec;  // a closed queue loses it with the connection
  }

  std::shared_ptr<ExecCore> core_;
  StreamJob job_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer pump_wake_;
  asio::steady_timer grace_;
  bool open_ = false;
};

void StreamTask::on_stop() {
  if (!open_) {
    // Still connecting: the attempt is abandoned.
    cut_off();
    return;
  }
  pump_wake_.cancel();
  grace_.expires_after(kStopGrace);
  grace_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->cut_off();
  });
}

asio::awaitable<void> StreamTask::run() {
  std::weak_ptr<StreamTask> weak = weak_from_this();
  job_.stop->set_action([weak] {
    if (auto self = weak.lock()) self->on_stop();
  });
  job_.queue->set_waker([weak] {
    if (auto self = weak.lock()) self->pump_wake_.cancel();
  });

  // The handshake request carries the rewritten headers in order, each
  // replacing one of the same name.
  ws_.set_option(websocket::stream_base::decorator(
      [headers = job_.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers)
          if (settable(name, value)) req.set(name, value);
      }));
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), job_.target.port);
  auto [cec] = co_await beast::get_lowest_layer(ws_).async_connect(endpoint, tuple_awaitable);
  boost::system::error_code failed = cec;
  if (!failed && !job_.stop->fired()) {
    const std::string host = "127.0.0.1:" + std::to_string(job_.target.port);
    auto [hec] = co_await ws_.async_handshake(host, job_.target.target(), tuple_awaitable);
    failed = hec;
  }
  if (job_.stop->fired()) co_return;  // the phone closed it meanwhile: no frame
  if (failed) {
    release_stream(*core_, job_.streamId, job_.generation);
    OuterFrame refused =
        WsCloseOut{job_.streamId, kCloseInternal, std::string(kConnectFailed) + failed.message()};
    co_await send_final(std::move(refused));
    co_return;
  }
  open_ = true;
  ws_.auto_fragment(false);
  asio::co_spawn(job_.stop->strand(),
                 [self = shared_from_this()]() { return self->pump_to_local(); }, asio::detached);

  std::optional<std::pair<std::uint16_t, std::string>> closed_by_local;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    // A close frame came: its code (1000 when it had none) and reason. A
    // listener that closes at once after its close frame (the request
    // gate's refusal does) fails our answering close, but its code counts.
    const auto& why = ws_.reason();
    const auto code = static_cast<std::uint16_t>(why.code);
    if (ec == websocket::error::closed || (ec && code != 0)) {
      closed_by_local.emplace(code == 0 ? kCloseNormal : code,
                              std::string(why.reason.data(), why.reason.size()));
      break;
    }
    if (ec) break;
    // A stopped stream reads on until its close is answered, sending nothing.
    if (job_.stop->fired()) continue;
    OuterFrame data = ws_.got_text()
                          ? WsDataOut{job_.streamId, beast::buffers_to_string(buffer.data()), false}
                          : WsDataOut{job_.streamId,
                                      base64_encode(beast::buffers_to_string(buffer.data())), true};
    if (!co_await queue_frame(*core_, *job_.stop, std::move(data)) && !core_->outgoing->is_open())
      break;
  }
  if (release_stream(*core_, job_.streamId, job_.generation)) {
    OuterFrame closed = closed_by_local
                            ? WsCloseOut{job_.streamId, closed_by_local->first, closed_by_local->second}
                            : WsCloseOut{job_.streamId, kCloseInternal, std::string(kLocalEnded)};
    co_await send_final(std::move(closed));
  }
  grace_.cancel();
  job_.stop->set_action({});
  job_.queue->set_waker({});
}

asio::awaitable<void> StreamTask::pump_to_local() {
  for (;;) {
    std::optional<StreamMessage> message = job_.queue->take();
    if (!message) {
      if (!job_.queue->closed()) {
        pump_wake_.expires_at(asio::steady_timer::time_point::max());
        auto [wec] = co_await pump_wake_.async_wait(tuple_awaitable);
        (void)wec;  // woken by a message or the end
        continue;
      }
      // The entry is gone: close the local side, within a second.
      asio::steady_timer limit(job_.stop->strand());
      limit.expires_after(kCloseWait);
      limit.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->cut_off();
      });
      auto [cec] = co_await ws_.async_close(websocket::close_reason{}, tuple_awaitable);
      (void)cec;
      limit.cancel();
      co_return;
    }
    if (auto* text = std::get_if<std::string>(&*message)) {
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*text), tuple_awaitable);
      if (ec) co_return;
    } else if (auto* binary = std::get_if<StreamBinary>(&*message)) {
      ws_.binary(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(binary->bytes), tuple_awaitable);
      if (ec) co_return;
    } else {
      // The phone's close: a close frame without status, then nothing more.
      auto [ec] = co_await ws_.async_close(websocket::close_reason{}, tuple_awaitable);
      (void)ec;
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_loopback_stream(std::shared_ptr<ExecCore> core, StreamJob job) {
  auto task = std::make_shared<StreamTask>(std::move(core), std::move(job));
  co_await task->run();
}

}  // namespace quarlo::relay_detail
