#include "support/preview_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace quarlo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

PreviewLoop::PreviewLoop(std::size_t threads) : work_(io_.get_executor()) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

PreviewLoop::~PreviewLoop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::pair<tcp::socket, UniqueFd> PreviewLoop::tcp_pair(asio::any_io_executor ex) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("tcp_pair: cannot listen");
  UniqueFd ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!ours || ::connect(ours.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("tcp_pair: cannot connect");
  UniqueFd theirs(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!theirs) throw std::runtime_error("tcp_pair: cannot accept");
  // A test that waits for bytes that never come fails instead of hanging.
  timeval limit{30, 0};
  ::setsockopt(theirs.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), ours.release(), ec);
  if (ec) throw std::runtime_error("tcp_pair: " + ec.message());
  return {std::move(sock), std::move(theirs)};
}

std::string read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_exactly(int fd, std::size_t n) { return read_to_end(fd, n); }

bool peer_closed(int fd) {
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

}  // namespace quarlo::test
