// The relay executor's dispatch: the request and stream tables, the permits,
// the refusals, and the shutdown. The work of one request is relay_http.cpp,
// of one stream relay_stream.cpp.
#include "devices/relay_exec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devices/relay_exec_internal.h"
#include "lib/encoding.h"
#include "lib/log.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice. GCC 12 also takes Asio's own frame allocator for a mismatched one
// where it inlines a coroutine into another; the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

class RelayExecutor {
 public:
  explicit RelayExecutor(std::shared_ptr<relay_detail::ExecCore> c) : core(std::move(c)) {}
  std::shared_ptr<relay_detail::ExecCore> core;
};

namespace relay_detail {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- the task signal and the stream queue ----

void TaskSignal::fire() {
  if (fired_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->signal_.emit(asio::cancellation_type::terminal);
    if (self->action_) self->action_();
  });
}

StreamQueue::Offer StreamQueue::offer(StreamMessage m) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::kClosed;
    if (items_.size() >= kStreamQueueCapacity) return Offer::kFull;
    items_.push_back(std::move(m));
  }
  wake();
  return Offer::kSent;
}

std::optional<StreamMessage> StreamQueue::take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  StreamMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

bool StreamQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_ && items_.empty();
}

std::size_t StreamQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void StreamQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake();
}

void StreamQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void StreamQueue::wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    waker = waker_;
  }
  if (waker) asio::post(strand_, std::move(waker));
}

asio::awaitable<bool> queue_frame(ExecCore& core, TaskSignal& signal, OuterFrame frame) {
  if (signal.fired()) co_return false;
  auto slot = signal.slot();
  auto [ec] = co_await core.outgoing->async_send(
      boost::system::error_code{}, std::move(frame),
      asio::bind_cancellation_slot(slot, tuple_awaitable));
  // The queue leaves its cancellation handler in the slot after the send
  // completes; a later stop must not reach into a queue that may be gone.
  slot.clear();
  co_return !ec && !signal.fired();
}

bool release_stream(ExecCore& core, const std::string& streamId, std::uint64_t generation) {
  std::optional<StreamEntry> gone;
  {
    std::lock_guard lock(core.streams_mu);
    auto it = core.streams.find(streamId);
    if (it == core.streams.end() || it->second.generation != generation) return false;
    gone = std::move(it->second);
    core.streams.erase(it);
  }
  gone->drop();
  return true;
}

namespace {

constexpr std::string_view kTooManyRequests = "too many requests in flight";
constexpr std::string_view kDuplicateReqId = "duplicate reqId";
constexpr std::string_view kSurfaceOnE2e = "surface is not allowed on the e2e channel";
constexpr std::string_view kUnknownSurface = "unknown surface";
constexpr std::string_view kPreviewNotStarted = "preview: not started";
constexpr std::string_view kDuplicateStream = "duplicate stream";
constexpr std::string_view kTooManyStreams = "too many streams";
constexpr std::string_view kStreamBacklog = "stream backlog";
constexpr std::string_view kPreviewSurface = "preview";

constexpr std::uint16_t kClosePolicy = 1008;
constexpr std::uint16_t kCloseTryAgain = 1013;

std::optional<Permit> try_take_permit(ExecCore& core) {
  auto& free = *core.permits_free;
  std::size_t n = free.load();
  while (n > 0) {
    if (free.compare_exchange_weak(n, n - 1)) return Permit(core.permits_free);
  }
  return std::nullopt;
}

// Where a frame goes: the daemon (no surface) or the preview proxy; else
// the refusal, as a status for requests and a close code for streams.
struct Target {
  std::uint16_t port = 0;
  bool preview = false;
};
struct TargetRefusal {
  std::uint16_t status = 0;
  std::uint16_t close_code = 0;
  std::string_view message;
  bool plain_text = false;  // "preview: not started" is text, not JSON
};

Result<Target, TargetRefusal> choose_target(const ExecCore& core,
                                            const std::optional<std::string>& surface) {
  if (!surface) return Target{core.port, false};
  if (core.peer) return fail(TargetRefusal{400, kClosePolicy, kSurfaceOnE2e});
  if (*surface != kPreviewSurface) return fail(TargetRefusal{400, kClosePolicy, kUnknownSurface});
  const std::uint16_t port = core.preview_port_source ? core.preview_port_source() : 0;
  if (port == 0) return fail(TargetRefusal{503, kCloseTryAgain, kPreviewNotStarted, true});
  return Target{port, true};
}

OuterFrame refusal_answer(const std::string& reqId, const TargetRefusal& r) {
  if (!r.plain_text) return http_res_error(reqId, r.status, r.message);
  HttpRes res;
  res.reqId = reqId;
  res.status = r.status;
  res.headers["content-type"] = "text/plain";
  res.body = std::string(r.message);
  return res;
}

OuterFrame stream_refusal(const std::string& streamId, std::uint16_t code,
                          std::string_view reason) {
  return WsCloseOut{streamId, code, std::string(reason)};
}

asio::awaitable<void> wait_and_send(std::shared_ptr<ExecCore> core, OuterFrame frame) {
  auto [ec] = co_await core->outgoing->async_send(boost::system::error_code{}, std::move(frame),
                                                  tuple_awaitable);
  (void)ec;  // a closed queue drops the refusal
  core->waiting_refusals.fetch_sub(1);
}

bool offer_outer_frame(const std::shared_ptr<ExecCore>& core, const OuterFrame& frame) {
  auto& queue = *core->outgoing;
  if (queue.try_send(boost::system::error_code{}, OuterFrame(frame))) return true;
  if (!queue.is_open()) return true;  // nobody will read it
  std::size_t n = core->waiting_refusals.load();
  do {
    if (n >= kMaxWaitingRefusals) return false;
  } while (!core->waiting_refusals.compare_exchange_weak(n, n + 1));
  asio::co_spawn(asio::make_strand(core->io), wait_and_send(core, frame), asio::detached);
  return true;
}

// An answer from dispatch: without waiting while the waiting set has room;
// beyond it dispatch itself waits, so the connection stops reading until its
// writer drains.
asio::awaitable<void> answer(std::shared_ptr<ExecCore> core, OuterFrame frame) {
  if (offer_outer_frame(core, frame)) co_return;
  auto [ec] = co_await core->outgoing->async_send(boost::system::error_code{}, std::move(frame),
                                                  tuple_awaitable);
  (void)ec;  // a closed queue drops the answer
}

std::shared_ptr<const RelayHttpClient> preview_client(ExecCore& core) {
  if (!core.preview_client) {
    RelayHttpClient c;
    c.follow_redirects = false;
    core.preview_client = std::make_shared<const RelayHttpClient>(c);
  }
  return core.preview_client;
}

asio::awaitable<void> on_http_req(std::shared_ptr<ExecCore> core, HttpReq req) {
  auto target = choose_target(*core, req.surface);
  if (!target) {
    OuterFrame refused = refusal_answer(req.reqId, target.error());
    co_await answer(core, std::move(refused));
    co_return;
  }
  auto permit = try_take_permit(*core);
  if (!permit) {
    OuterFrame refused = http_res_error(req.reqId, 503, kTooManyRequests);
    co_await answer(core, std::move(refused));
    co_return;
  }
  auto cancel = std::make_shared<TaskSignal>(asio::make_strand(core->io));
  const std::uint64_t generation = core->generation.fetch_add(1);
  bool duplicate = false;
  {
    std::lock_guard lock(core->requests_mu);
    duplicate = !core->requests.try_emplace(req.reqId, InFlightEntry{generation, cancel}).second;
  }
  if (duplicate) {
    permit.reset();
    OuterFrame refused = http_res_error(req.reqId, 400, kDuplicateReqId);
    co_await answer(core, std::move(refused));
    co_return;
  }
  RequestJob job;
  job.port = target->port;
  job.preview = target->preview;
  job.streaming = req.stream || core->stream_all;
  job.client = target->preview ? preview_client(*core) : core->client;
  job.permit = std::move(*permit);
  job.cancel = cancel;
  job.generation = generation;
  job.req = std::move(req);
  asio::co_spawn(cancel->strand(), run_loopback_request(core, std::move(job)), asio::detached);
}

void on_http_cancel(ExecCore& core, const HttpCancel& c) {
  std::optional<InFlightEntry> gone;
  {
    std::lock_guard lock(core.requests_mu);
    auto it = core.requests.find(c.reqId);
    if (it == core.requests.end()) return;
    gone = std::move(it->second);
    core.requests.erase(it);
  }
  gone->cancel->fire();
}

asio::awaitable<void> on_ws_open(std::shared_ptr<ExecCore> core, WsOpen open) {
  auto target = choose_target(*core, open.surface);
  if (!target) {
    OuterFrame refused =
        stream_refusal(open.streamId, target.error().close_code, target.error().message);
    co_await answer(core, std::move(refused));
    co_return;
  }
  auto url = loopback_url("ws", target->port, open.url, core->peer, target->preview);
  if (!url) {
    OuterFrame refused = stream_refusal(open.streamId, url.error().close_code, url.error().message);
    co_await answer(core, std::move(refused));
    co_return;
  }
  // The stream's reader and writer share one strand: they drive one socket.
  Strand strand = asio::make_strand(core->io);
  auto queue = std::make_shared<StreamQueue>(strand);
  auto stop = std::make_shared<TaskSignal>(strand);
  const std::uint64_t generation = core->generation.fetch_add(1);
  std::optional<std::string_view> refusal;
  std::uint16_t refusal_code = kClosePolicy;
  {
    std::lock_guard lock(core->streams_mu);
    if (core->streams.contains(open.streamId)) {
      refusal = kDuplicateStream;
    } else if (core->peer && core->streams.size() >= kMaxE2eStreams) {
      refusal = kTooManyStreams;
      refusal_code = kCloseTryAgain;
    } else {
      core->streams.emplace(open.streamId, StreamEntry{queue, generation, stop});
    }
  }
  if (refusal) {
    OuterFrame refused = stream_refusal(open.streamId, refusal_code, *refusal);
    co_await answer(core, std::move(refused));
    co_return;
  }
  StreamJob job;
  job.headers = target->preview ? rewrite_preview_headers(core->peer, open.headers, "wss")
                                : rewrite_relay_headers(core->peer, open.headers, "wss");
  job.target = std::move(*url);
  job.streamId = std::move(open.streamId);
  job.generation = generation;
  job.queue = std::move(queue);
  job.stop = std::move(stop);
  asio::co_spawn(strand, run_loopback_stream(core, std::move(job)), asio::detached);
}

asio::awaitable<void> on_ws_data(std::shared_ptr<ExecCore> core, WsData data) {
  StreamMessage message;
  if (data.isBinary) {
    // Bad Base64 is not refused: it becomes an empty binary message.
    auto bytes = base64_decode(data.data);
    message = StreamBinary{bytes ? to_string(*bytes) : std::string()};
  } else {
    message = std::move(data.data);
  }
  std::optional<StreamEntry> backlogged;
  {
    std::lock_guard lock(core->streams_mu);
    auto it = core->streams.find(data.streamId);
    if (it == core->streams.end()) co_return;
    if (it->second.queue->offer(std::move(message)) != StreamQueue::Offer::kFull) co_return;
    backlogged = std::move(it->second);
    core->streams.erase(it);
  }
  backlogged->drop();
  OuterFrame closed = stream_refusal(data.streamId, kCloseTryAgain, kStreamBacklog);
  co_await answer(core, std::move(closed));
}

void on_ws_close(ExecCore& core, const WsClose& close) {
  std::optional<StreamEntry> gone;
  {
    std::lock_guard lock(core.streams_mu);
    auto it = core.streams.find(close.streamId);
    if (it == core.streams.end()) return;
    gone = std::move(it->second);
    core.streams.erase(it);
  }
  // The phone's code and reason stay with the phone: the local side gets a
  // close without status. Lost when the queue is full.
  (void)gone->queue->offer(StreamClose{});
  gone->drop();
}

}  // namespace
}  // namespace relay_detail

using namespace relay_detail;

std::shared_ptr<OuterQueue> make_outer_queue(const boost::asio::any_io_executor& ex,
                                             std::size_t capacity) {
  return std::make_shared<OuterQueue>(ex, capacity);
}

std::shared_ptr<const RelayHttpClient> loopback_client() {
  static const auto client = std::make_shared<const RelayHttpClient>();
  return client;
}

std::shared_ptr<RelayExecutor> new_relay_executor(boost::asio::any_io_executor io,
                                                  std::shared_ptr<const RelayHttpClient> client,
                                                  std::uint16_t port,
                                                  std::optional<ExecutorPeer> peer,
                                                  std::shared_ptr<OuterQueue> outgoing) {
  auto core = std::make_shared<ExecCore>();
  core->io = std::move(io);
  core->client = client ? std::move(client) : std::make_shared<const RelayHttpClient>();
  core->port = port;
  core->peer = std::move(peer);
  core->outgoing = std::move(outgoing);
  return std::make_shared<RelayExecutor>(std::move(core));
}

void set_stream_all(RelayExecutor& executor) { executor.core->stream_all = true; }

void set_preview_port_source(RelayExecutor& executor, std::function<std::uint16_t()> source) {
  executor.core->preview_port_source = std::move(source);
}

void set_preview_client(RelayExecutor& executor, std::shared_ptr<const RelayHttpClient> client) {
  executor.core->preview_client = std::move(client);
}

boost::asio::awaitable<void> execute_inner_frame(RelayExecutor& executor, InnerFrame frame) {
  auto core = executor.core;
  if (auto* req = std::get_if<HttpReq>(&frame)) {
    co_await on_http_req(core, std::move(*req));
  } else if (auto* cancel = std::get_if<HttpCancel>(&frame)) {
    on_http_cancel(*core, *cancel);
  } else if (auto* open = std::get_if<WsOpen>(&frame)) {
    co_await on_ws_open(core, std::move(*open));
  } else if (auto* data = std::get_if<WsData>(&frame)) {
    co_await on_ws_data(core, std::move(*data));
  } else if (auto* close = std::get_if<WsClose>(&frame)) {
    on_ws_close(*core, *close);
  }
}

boost::asio::awaitable<void> close_relay_executor(RelayExecutor& executor) {
  auto& core = *executor.core;
  std::unordered_map<std::string, InFlightEntry> requests;
  {
    std::lock_guard lock(core.requests_mu);
    requests.swap(core.requests);
  }
  for (auto& [id, entry] : requests) entry.cancel->fire();
  std::unordered_map<std::string, StreamEntry> streams;
  {
    std::lock_guard lock(core.streams_mu);
    streams.swap(core.streams);
  }
  for (auto& [id, entry] : streams) {
    (void)entry.queue->offer(StreamClose{});
    entry.drop();
  }
  std::vector<ExecCore::IdleLoopback> idle;
  {
    std::lock_guard lock(core.idle_mu);
    idle.swap(core.idle_loopback);
  }
  co_return;
}

bool send_outer_frame(RelayExecutor& executor, const OuterFrame& frame) {
  return offer_outer_frame(executor.core, frame);
}

RelayExecutorCounts relay_executor_counts(const RelayExecutor& executor) {
  auto& core = *executor.core;
  RelayExecutorCounts c;
  {
    std::lock_guard lock(core.requests_mu);
    c.requests = core.requests.size();
  }
  {
    std::lock_guard lock(core.streams_mu);
    c.streams = core.streams.size();
  }
  c.permits_free = core.permits_free->load();
  c.waiting_refusals = core.waiting_refusals.load();
  return c;
}

}  // namespace quarlo
