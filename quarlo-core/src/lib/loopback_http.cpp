#include "lib/loopback_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory>

namespace quarlo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One exchange's state, shared by its completion handlers.
struct Exchange {
  explicit Exchange(asio::io_context& io) : stream(io) {}
  beast::tcp_stream stream;
  http::request<http::string_body> request;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  LoopbackReply reply;
  bool done = false;

  void finish(LoopbackReply::Kind kind, std::string error = {}) {
    if (done) return;
    reply.kind = kind;
    reply.error = std::move(error);
    done = true;
    beast::error_code ignored;
    stream.socket().close(ignored);
  }
};

}  // namespace

LoopbackReply loopback_exchange(std::uint16_t port, const LoopbackRequest& request, std::chrono::milliseconds limit) {
  asio::io_context io;
  auto x = std::make_shared<Exchange>(io);
  beast::error_code opened;
  (void)x->stream.socket().open(tcp::v4(), opened);
  if (opened) {
    x->finish(LoopbackReply::Kind::kNoClient, opened.message());
    return x->reply;
  }
  x->request.method_string(request.method);
  x->request.target(request.target);
  x->request.version(11);
  x->request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  x->request.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) x->request.set(name, value);
  if (request.body) x->request.body() = *request.body;
  x->request.prepare_payload();
  x->parser.body_limit(kMaxAnswerBody);

  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  x->stream.async_connect(at, [x](beast::error_code ec) {
    if (ec) return x->finish(LoopbackReply::Kind::kNoAnswer, ec.message());
    http::async_write(x->stream, x->request, [x](beast::error_code ec, std::size_t) {
      if (ec) return x->finish(LoopbackReply::Kind::kNoAnswer, ec.message());
      http::async_read_header(x->stream, x->buffer, x->parser, [x](beast::error_code ec, std::size_t) {
        if (ec) return x->finish(LoopbackReply::Kind::kNoAnswer, ec.message());
        x->reply.status = static_cast<int>(x->parser.get().result_int());
        http::async_read(x->stream, x->buffer, x->parser, [x](beast::error_code ec, std::size_t) {
          if (ec) return x->finish(LoopbackReply::Kind::kBodyFailed, ec.message());
          x->reply.body = std::move(x->parser.get().body());
          x->finish(LoopbackReply::Kind::kAnswered);
        });
      });
    });
  });
  io.run_for(limit);
  if (!x->done) {
    // Out of time: no head is no answer; a head without its body is a
    // failed body.
    const bool had_head = x->parser.is_header_done();
    x->finish(had_head ? LoopbackReply::Kind::kBodyFailed : LoopbackReply::Kind::kNoAnswer, "timed out");
    // Let the cancelled operations finish, so nothing outlives the loop.
    io.restart();
    io.run();
  }
  return x->reply;
}

bool is_valid_day(std::string_view day) {
  if (day.size() != 10) return false;
  for (std::size_t i = 0; i < day.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? day[i] != '-' : (day[i] < '0' || day[i] > '9')) return false;
  }
  return true;
}

}  // namespace quarlo
