#include "client/admin_transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory>

namespace quarlo::cli {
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

  void finish(LoopbackReply::Kind kind) {
    if (done) return;
    reply.kind = kind;
    done = true;
    beast::error_code ignored;
    stream.socket().close(ignored);
  }
};

}  // namespace

LoopbackReply loopback_exchange(std::uint16_t port, const LoopbackRequest& request,
                                std::chrono::milliseconds limit) {
  asio::io_context io;
  auto x = std::make_shared<Exchange>(io);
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
    if (ec) return x->finish(LoopbackReply::Kind::kNoAnswer);
    http::async_write(x->stream, x->request, [x](beast::error_code ec, std::size_t) {
      if (ec) return x->finish(LoopbackReply::Kind::kNoAnswer);
      http::async_read_header(
          x->stream, x->buffer, x->parser, [x](beast::error_code ec, std::size_t) {
            if (ec) return x->finish(LoopbackReply::Kind::kNoAnswer);
            x->reply.status = static_cast<int>(x->parser.get().result_int());
            // Only a success's body is read: a refusal's is dropped.
            if (x->reply.status < 200 || x->reply.status > 299)
              return x->finish(LoopbackReply::Kind::kAnswered);
            http::async_read(x->stream, x->buffer, x->parser,
                             [x](beast::error_code ec, std::size_t) {
                               if (ec) return x->finish(LoopbackReply::Kind::kBodyFailed);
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
    x->finish(had_head ? LoopbackReply::Kind::kBodyFailed : LoopbackReply::Kind::kNoAnswer);
    // Let the cancelled operations finish, so nothing outlives the loop.
    io.restart();
    io.run();
  }
  return x->reply;
}

}  // namespace quarlo::cli
