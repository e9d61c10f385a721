#include "support/relay_harness.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/test_support.h"

namespace quarlo::test {

namespace asio = boost::asio;

RelayHarness::RelayHarness(Options options) : connection_(asio::make_strand(io_)) {
  work_.emplace(io_.get_executor());
  queue_ = make_outer_queue(io_.get_executor());
  executor_ = new_relay_executor(io_.get_executor(),
                                 std::make_shared<const RelayHttpClient>(options.client),
                                 options.port, options.peer, queue_);
  if (options.stream_all) set_stream_all(*executor_);
  if (options.preview_port_source) set_preview_port_source(*executor_, options.preview_port_source);
  if (options.preview_client)
    set_preview_client(*executor_, std::make_shared<const RelayHttpClient>(*options.preview_client));
  for (std::size_t i = 0; i < options.threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

RelayHarness::~RelayHarness() {
  if (!closed_) close();
  queue_->close();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  executor_.reset();
  queue_.reset();
}

void RelayHarness::execute(std::string_view frame_text) {
  auto frame = read_inner_frame(frame_text);
  ASSERT_TRUE(frame) << frame.error() << ": " << frame_text;
  execute(std::move(*frame));
}

void RelayHarness::execute(InnerFrame frame) { execute_later(std::move(frame)).get(); }

std::future<void> RelayHarness::execute_later(InnerFrame frame) {
  return asio::co_spawn(connection_, execute_inner_frame(*executor_, std::move(frame)),
                        asio::use_future);
}

void RelayHarness::close() {
  closed_ = true;
  asio::co_spawn(connection_, close_relay_executor(*executor_), asio::use_future).get();
}

std::optional<std::string> RelayHarness::queued() {
  std::optional<std::string> out;
  queue_->try_receive([&out](boost::system::error_code ec, OuterFrame frame) {
    if (!ec) out = serialize_outer_frame(frame).value_or("(unwritable)");
  });
  return out;
}

std::optional<std::string> RelayHarness::next(std::chrono::milliseconds timeout) {
  std::optional<std::string> out;
  wait_until([&] { return (out = queued()).has_value(); }, timeout);
  return out;
}

json::Json RelayHarness::next_json(std::chrono::milliseconds timeout) {
  auto text = next(timeout);
  EXPECT_TRUE(text) << "no answer came";
  if (!text) return json::Json();
  auto j = json::parse_strict(*text);
  EXPECT_TRUE(j) << *text;
  return j ? *j : json::Json();
}

std::string http_req_text(const std::string& reqId, const std::string& method,
                          const std::string& url, const std::optional<json::OrderedJson>& headers,
                          const std::optional<std::string>& body, bool stream) {
  json::OrderedJson f = json::OrderedJson::object();
  f["type"] = "http_req";
  f["reqId"] = reqId;
  f["method"] = method;
  f["url"] = url;
  if (headers) f["headers"] = *headers;
  if (body) f["body"] = *body;
  if (stream) f["stream"] = true;
  return json::dump(f);
}

}  // namespace quarlo::test
