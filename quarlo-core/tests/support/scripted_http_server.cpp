#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/core/string.hpp>
#include <stdexcept>

#include "support/loopback_listener.h"

namespace quarlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Enough holds for any test, and never reached by counting down.
constexpr std::uint64_t kReleaseAll = std::uint64_t{1} << 40;

std::optional<std::string> ScriptedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
  if (!wake_) throw std::runtime_error("scripted http server: no eventfd");
  auto listening = listen_on_loopback("scripted http server");
  listener_ = std::move(listening.fd);
  port_ = listening.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const std::uint64_t all = kReleaseAll;
  (void)::write(wake_.get(), &all, sizeof all);
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ScriptedHttpServer::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool ScriptedHttpServer::hold(int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents & POLLIN) {
      std::uint64_t one = 0;
      if (::read(wake_.get(), &one, sizeof one) == sizeof one) {
        std::lock_guard lock(mu_);
        return !stopping_;
      }
    }
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
  }
}

void ScriptedHttpServer::release(std::size_t n) {
  const std::uint64_t count = n == static_cast<std::size_t>(-1) ? kReleaseAll : n;
  (void)::write(wake_.get(), &count, sizeof count);
}

void ScriptedHttpServer::accept_loop() {
  accept_connections(listener_.get(), -1, [this](UniqueFd conn) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    connections_.emplace_back([this, fd = conn.release()] { serve(UniqueFd(fd)); });
    return true;
  });
}

void ScriptedHttpServer::serve(UniqueFd conn) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(asio::ip::tcp::v4(), conn.release(), ec);
  if (ec) return;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{256} << 20);
  http::read(sock, buffer, parser, ec);
  if (ec) return;
  ScriptedRequest req;
  const auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = msg.body();
  if (req.header("User-Agent") == kPortProbeAgent) {
    // Another test's port listing probing every listener: not this test's.
    write_all(sock.native_handle(), http_answer(404, {{"Connection", "close"}}, ""));
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    return;
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    ++active_;
  }
  handler_(req, sock.native_handle());
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string http_answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace quarlo::test
