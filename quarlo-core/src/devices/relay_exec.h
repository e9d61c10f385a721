// The relay executor: runs a phone's inner frames against this computer's
// own listener on 127.0.0.1 (or the web preview's proxy) and answers with
// outer frames on the connection's outgoing queue. One executor exists per
// relay-tunnel connection and one per end-to-end channel; the connection
// creates it when it starts and closes it when it ends.
//
// Threads and tasks: the connection calls execute_inner_frame from its own
// receive task, one frame at a time, in arrival order; every accepted request
// and stream then runs in tasks of its own on the event loop (each on its own
// strand), so a slow request never delays the next frame. The request and
// stream tables are plain mutexes held only for a lookup, insert or removal,
// never across a wait.
//
// Bounds: 64 requests in flight (a 65th is refused at once), 32 open streams
// on an end-to-end executor, 256 messages waiting towards one local stream
// (then the stream is closed), and the outgoing queue of 64 frames that the
// connection's single writer drains. Request and stream tasks wait for room
// on that queue, so a slow phone slows the loopback side instead of filling
// memory; refusals that find it full wait in a set of at most 256, beyond
// which dispatch itself waits.
//
// This header shows Asio: include it only where a connection is driven.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devices/relay.h"
#include "devices/relay_target.h"

namespace quarlo {

// The connection's outgoing queue of outer frames: any number of senders, one
// receiver (the connection's writer). Closing it makes every later answer
// vanish.
using OuterQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OuterFrame)>;
inline constexpr std::size_t kOuterQueueCapacity = 64;
std::shared_ptr<OuterQueue> make_outer_queue(const boost::asio::any_io_executor& ex,
                                             std::size_t capacity = kOuterQueueCapacity);

inline constexpr std::size_t kRequestPermits = 64;
inline constexpr std::size_t kMaxE2eStreams = 32;
inline constexpr std::size_t kStreamQueueCapacity = 256;
// Refusals waiting for room on a full outgoing queue.
inline constexpr std::size_t kMaxWaitingRefusals = 256;
// A streamed answer goes out in pieces of at most this many bytes.
inline constexpr std::size_t kChunkBytes = 65536;
// Redirects followed by a client that follows them at all.
inline constexpr int kMaxRedirects = 10;

// An HTTP client for loopback targets. It never uses a proxy: requests for
// 127.0.0.1 carry device signatures and bodies that no proxy should see. A
// client that follows redirects follows at most kMaxRedirects, and only to
// the same loopback origin.
struct RelayHttpClient {
  // A buffered request, redirects included.
  std::chrono::milliseconds total_timeout{30'000};
  // A streamed request: the answer's head, then the whole answer.
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds streamed_total{std::chrono::hours(24 * 30)};
  bool follow_redirects = true;
};

// The process-wide client of every end-to-end executor.
std::shared_ptr<const RelayHttpClient> loopback_client();

class RelayExecutor;

// A new executor. `io` runs its tasks; `client` serves targets on `port`
// (the daemon's own listener); `peer` is the end-to-end channel's client
// (nothing for the relay tunnel); `outgoing` is the connection's queue.
std::shared_ptr<RelayExecutor> new_relay_executor(boost::asio::any_io_executor io,
                                                  std::shared_ptr<const RelayHttpClient> client,
                                                  std::uint16_t port,
                                                  std::optional<ExecutorPeer> peer,
                                                  std::shared_ptr<OuterQueue> outgoing);

// Every later `http_req` is answered in streamed form (the relay hub asked
// for it); never cleared for the life of the connection.
void set_stream_all(RelayExecutor& executor);
// Where preview targets go: the port of the running preview proxy, 0 while
// none runs. Set by the relay tunnel only.
void set_preview_port_source(RelayExecutor& executor, std::function<std::uint16_t()> source);
// The client for preview targets, made on the first preview request (tests
// shorten its timeouts through this).
void set_preview_client(RelayExecutor& executor, std::shared_ptr<const RelayHttpClient> client);

// Dispatches one frame and returns once it is dispatched; requests and
// streams run in tasks of their own.
boost::asio::awaitable<void> execute_inner_frame(RelayExecutor& executor, InnerFrame frame);

// Called once when the connection ends, before the outgoing queue goes:
// every request task ends without an answer and every stream is closed
// towards the local side without a frame to the phone.
boost::asio::awaitable<void> close_relay_executor(RelayExecutor& executor);

// Queues an answer without waiting: at once when the queue has room,
// otherwise in the waiting set; dropped without a word when the queue is
// closed. False when the waiting set is full: the caller must wait for room
// itself.
[[nodiscard]] bool send_outer_frame(RelayExecutor& executor, const OuterFrame& frame);

// What the executor holds now, for tests and the benchmark.
struct RelayExecutorCounts {
  std::size_t requests = 0;          // in the request table
  std::size_t streams = 0;           // in the stream table
  std::size_t permits_free = 0;      // of kRequestPermits
  std::size_t waiting_refusals = 0;  // refusals waiting for room
};
RelayExecutorCounts relay_executor_counts(const RelayExecutor& executor);

// The 502 answer of a loopback request that failed, after one line on
// standard error ("relay: loopback request failed: " and `error`).
OuterFrame bad_gateway_reply(std::string reqId, std::string_view error);

}  // namespace quarlo
