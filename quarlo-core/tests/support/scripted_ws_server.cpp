#include "support/scripted_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

#include "support/loopback_listener.h"

namespace quarlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::optional<std::string> ScriptedUpgrade::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

ScriptedWsServer::ScriptedWsServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw std::runtime_error("scripted ws server: no eventfd");
  auto listening = listen_on_loopback("scripted ws server");
  listener_ = std::move(listening.fd);
  port_ = listening.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedWsServer::~ScriptedWsServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  release();
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::vector<ScriptedUpgrade> ScriptedWsServer::upgrades() const {
  std::lock_guard lock(mu_);
  return upgrades_;
}

std::size_t ScriptedWsServer::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::vector<std::string> ScriptedWsServer::notes() const {
  std::lock_guard lock(mu_);
  return notes_;
}

void ScriptedWsServer::note(std::string text) {
  std::lock_guard lock(mu_);
  notes_.push_back(std::move(text));
}

bool ScriptedWsServer::hold(Stream& ws) {
  const int fd = ws.next_layer().native_handle();
  for (;;) {
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents & POLLIN) {
      std::lock_guard lock(mu_);
      return !stopping_;
    }
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
  }
}

void ScriptedWsServer::release() {
  const std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

void ScriptedWsServer::accept_loop() {
  accept_connections(listener_.get(), -1, [this](UniqueFd conn) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    connections_.emplace_back([this, fd = conn.release()] { serve(fd); });
    return true;
  });
}

void ScriptedWsServer::serve(int fd) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::read(sock, buffer, req, ec);
  if (!ec) {
    ScriptedUpgrade up;
    up.target = std::string(req.target());
    for (const auto& f : req) up.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      std::lock_guard lock(mu_);
      upgrades_.push_back(std::move(up));
    }
    if (options_.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(options_.refuse_status), 11};
      res.body() = "refused";
      res.prepare_payload();
      http::write(sock, res, ec);
    } else {
      Stream ws(std::move(sock));
      if (options_.never_answer) {
        hold(ws);
      } else {
        ws.accept(req, ec);
        if (!ec) handler_(ws);
      }
    }
  }
  std::lock_guard lock(mu_);
  ++finished_;
}

}  // namespace quarlo::test
