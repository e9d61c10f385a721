// What the files of the relay executor share (relay_exec.cpp: dispatch and
// the tables; relay_http.cpp: one loopback HTTP request; relay_stream.cpp:
// one bridged WebSocket stream). Not for use outside them.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "devices/relay_exec.h"
#include "lib/fd.h"

namespace quarlo::relay_detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// A one-shot signal from the executor to one task: a request's cancel
// signal, a stream's stop signal. fire() may come from any thread; what it
// does runs on the task's strand, where the task itself runs, so it never
// races the task: it cancels the queue send the task waits in and runs the
// task's own action (closing its socket). The task tests fired() after every
// wait and then ends without another frame.
class TaskSignal : public std::enable_shared_from_this<TaskSignal> {
 public:
  explicit TaskSignal(Strand strand) : strand_(std::move(strand)) {}
  const Strand& strand() const { return strand_; }
  void fire();
  bool fired() const { return fired_.load(); }
  // On the strand only. The action must not outlive what it touches: the
  // task clears it (set_action({})) before those go.
  void set_action(std::function<void()> action) { action_ = std::move(action); }
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  Strand strand_;
  std::atomic<bool> fired_{false};
  asio::cancellation_signal signal_;
  std::function<void()> action_;
};

// One of the executor's request permits, given back when it goes.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) noexcept = default;
  ~Permit() {
    if (free_) free_->fetch_add(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

struct InFlightEntry {
  std::uint64_t generation = 0;
  std::shared_ptr<TaskSignal> cancel;
};

// A message towards the local side of a stream; a close carries no status.
struct StreamClose {};
struct StreamBinary {
  std::string bytes;
};
using StreamMessage = std::variant<std::string, StreamBinary, StreamClose>;

// The queue towards one local stream: fed without waiting by the executor,
// drained by the stream's writer, which the feeding wakes on its strand.
class StreamQueue {
 public:
  enum class Offer { kSent, kFull, kClosed };
  explicit StreamQueue(Strand strand) : strand_(std::move(strand)) {}
  Offer offer(StreamMessage m);
  // The writer: the next message, or nothing (then closed() tells whether
  // more can come).
  std::optional<StreamMessage> take();
  bool closed() const;
  std::size_t size() const;
  // Dropping the entry: no more messages; the writer is woken.
  void close();
  // The writer's wake-up, run on the stream's strand after every offer and
  // at close.
  void set_waker(std::function<void()> waker);

 private:
  void wake();
  Strand strand_;
  mutable std::mutex mu_;
  std::deque<StreamMessage> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

struct StreamEntry {
  std::shared_ptr<StreamQueue> queue;
  std::uint64_t generation = 0;
  std::shared_ptr<TaskSignal> stop;
  // Dropping an entry closes its queue and fires its stop signal.
  void drop() const {
    queue->close();
    stop->fire();
  }
};

// Everything an executor's tasks share with it. Tasks hold it by shared
// pointer and may outlive the executor; once the outgoing queue is closed
// their frames vanish.
struct ExecCore {
  asio::any_io_executor io;
  std::shared_ptr<const RelayHttpClient> client;
  std::uint16_t port = 0;
  std::optional<ExecutorPeer> peer;
  std::shared_ptr<OuterQueue> outgoing;

  std::mutex requests_mu;
  std::unordered_map<std::string, InFlightEntry> requests;
  std::mutex streams_mu;
  std::unordered_map<std::string, StreamEntry> streams;

  std::shared_ptr<std::atomic<std::size_t>> permits_free =
      std::make_shared<std::atomic<std::size_t>>(kRequestPermits);
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::size_t> waiting_refusals{0};

  // Connections to the daemon's own listener that answered in full and may
  // carry another request, newest last (relay_http.cpp).
  struct IdleLoopback {
    UniqueFd fd;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex idle_mu;
  std::vector<IdleLoopback> idle_loopback;

  // Set and read by the connection's own task only, between frames.
  bool stream_all = false;
  std::function<std::uint16_t()> preview_port_source;
  std::shared_ptr<const RelayHttpClient> preview_client;
};

// Queues a task's frame, waiting for room; false when the queue is closed or
// the task's signal fired meanwhile (then the frame is dropped).
asio::awaitable<bool> queue_frame(ExecCore& core, TaskSignal& signal, OuterFrame frame);

// ---- one loopback HTTP request (relay_http.cpp) ----

struct RequestJob {
  HttpReq req;
  std::uint16_t port = 0;
  bool preview = false;
  bool streaming = false;
  std::shared_ptr<const RelayHttpClient> client;
  Permit permit;
  std::shared_ptr<TaskSignal> cancel;
  std::uint64_t generation = 0;
};
asio::awaitable<void> run_loopback_request(std::shared_ptr<ExecCore> core, RequestJob job);

// The answer's header fields grouped by name (lower case), values in
// arrival order, names sorted; hop-by-hop names and values holding a byte
// outside 0x20..0x7E other than tab are left out.
std::map<std::string, std::vector<std::string>> collect_response_headers(
    const std::vector<std::pair<std::string, std::string>>& fields);

// A buffered answer's body as the frame carries it: the text and false, or
// Base64 and true (for exactly application/octet-stream, and for bytes that
// are not UTF-8).
std::pair<std::string, bool> answer_body(std::optional<std::string_view> content_type,
                                         std::string bytes);

// The HTTP method a frame's `method` is replayed with: OPTIONS, POST, PUT,
// DELETE, HEAD and PATCH in any letter case, GET for everything else.
std::string replay_method(std::string_view method);

// ---- one bridged stream (relay_stream.cpp) ----

struct StreamJob {
  LoopbackUrl target;
  HeaderPairs headers;
  std::string streamId;
  std::uint64_t generation = 0;
  std::shared_ptr<StreamQueue> queue;
  std::shared_ptr<TaskSignal> stop;
};
asio::awaitable<void> run_loopback_stream(std::shared_ptr<ExecCore> core, StreamJob job);

// Removes the stream's entry when it still holds this generation.
bool release_stream(ExecCore& core, const std::string& streamId, std::uint64_t generation);

}  // namespace quarlo::relay_detail
