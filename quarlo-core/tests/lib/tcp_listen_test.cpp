// The shared listening socket: close-on-exec and non-blocking, bound where
// asked, and refused while another live listener holds the port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>

#include "lib/tcp_listen.h"

namespace quarlo {
namespace {

std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

TEST(TcpListen, LoopbackListenerIsCloseOnExecNonBlockingAndAcceptsAConnection) {
  const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  auto listening = listen_tcp(loopback, 0);
  ASSERT_TRUE(listening) << listening.error();
  const int fd = listening->get();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  const std::uint16_t port = bound_port(fd);
  ASSERT_NE(port, 0);

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  // A second live listener on the same port is refused with the system's text.
  auto second = listen_tcp(loopback, port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), errno_text(EADDRINUSE));
}

TEST(TcpListen, Ipv6LoopbackAndBadAddressLengths) {
  std::array<std::uint8_t, 16> v6_loopback{};
  v6_loopback[15] = 1;
  auto listening = listen_tcp(v6_loopback, 0);
  // A machine without IPv6 refuses the socket or the bind; that is a fine
  // answer too, as long as it is an error and not a listener elsewhere.
  if (listening) {
    EXPECT_NE(bound_port(listening->get()), 0);
  } else {
    EXPECT_FALSE(listening.error().empty());
  }

  const std::array<std::uint8_t, 5> odd{127, 0, 0, 1, 0};
  auto refused = listen_tcp(odd, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errno_text(EINVAL));
}

}  // namespace
}  // namespace quarlo
