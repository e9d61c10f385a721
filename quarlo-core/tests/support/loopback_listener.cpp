#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "lib/tcp_listen.h"

namespace quarlo::test {

LoopbackListener listen_on_loopback(std::string_view who, std::uint16_t port) {
  const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  auto listening = listen_tcp(loopback, port);
  auto cannot = [who](const std::string& why) {
    return std::runtime_error(std::string(who) + ": cannot listen on loopback: " + why);
  };
  if (!listening) throw cannot(listening.error());
  LoopbackListener out{std::move(*listening)};
  // The servers accept on threads of their own, blocking.
  const int flags = ::fcntl(out.fd.get(), F_GETFL);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (flags < 0 || ::fcntl(out.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw cannot(errno_text(errno));
  out.port = ntohs(a.sin_port);
  return out;
}

void accept_connections(int listener, int stop, const std::function<bool(UniqueFd)>& take) {
  for (;;) {
    if (stop >= 0) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
    }
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!take(std::move(conn))) return;
  }
}

}  // namespace quarlo::test
