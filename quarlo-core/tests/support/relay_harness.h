// A relay executor on an event loop of its own, driven the way a connection
// drives it: frames executed one at a time in order on the connection's
// strand, answers read from the outgoing queue as their JSON text.
//
//   test::RelayHarness h({.peer = ExecutorPeer{"203.0.113.9", false}, .port = d.port()});
//   h.execute(R"({"type":"http_req","reqId":"a","method":"GET","url":"/health"})");
//   auto answer = h.next();   // {"type":"http_res","reqId":"a","status":200,...}
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/relay_exec.h"
#include "lib/json_record.h"

namespace quarlo::test {

class RelayHarness {
 public:
  struct Options {
    std::optional<ExecutorPeer> peer;
    std::uint16_t port = 0;
    RelayHttpClient client;
    std::optional<RelayHttpClient> preview_client;
    bool stream_all = false;
    std::function<std::uint16_t()> preview_port_source;
    std::size_t threads = 2;
  };
  explicit RelayHarness(Options options);
  // Closes the executor and the queue, then stops the loop.
  ~RelayHarness();
  RelayHarness(const RelayHarness&) = delete;
  RelayHarness& operator=(const RelayHarness&) = delete;

  RelayExecutor& executor() { return *executor_; }
  RelayExecutorCounts counts() const { return relay_executor_counts(*executor_); }

  // Reads the frame text and executes it; returns once dispatch returned.
  void execute(std::string_view frame_text);
  void execute(InnerFrame frame);
  // The same without waiting for dispatch (which may wait for room).
  std::future<void> execute_later(InnerFrame frame);
  // close_relay_executor, waited for.
  void close();

  // The next answer's JSON text, or nothing when none comes in time.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next answer read as JSON; a test failure when none comes.
  json::Json next_json(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // An answer that is queued now, without waiting.
  std::optional<std::string> queued();

 private:
  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> connection_;
  std::shared_ptr<OuterQueue> queue_;
  std::shared_ptr<RelayExecutor> executor_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  bool closed_ = false;
};

// A frame text for an http_req with these members ("headers" and "body"
// only when given).
std::string http_req_text(const std::string& reqId, const std::string& method,
                          const std::string& url,
                          const std::optional<json::OrderedJson>& headers = std::nullopt,
                          const std::optional<std::string>& body = std::nullopt,
                          bool stream = false);

}  // namespace quarlo::test
