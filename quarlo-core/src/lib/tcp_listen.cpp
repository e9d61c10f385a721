#include "lib/tcp_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quarlo {

Result<UniqueFd> listen_tcp(std::span<const std::uint8_t> address, std::uint16_t port) {
  const bool v6 = address.size() == 16;
  if (!v6 && address.size() != 4) return fail(errno_text(EINVAL));
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno_text(errno));
  const int one = 1;
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
  // a second live listener is still refused.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, address.data(), 16);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address.data(), 4);
    len = sizeof a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno_text(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(errno_text(errno));
  return fd;
}

}  // namespace quarlo
