#include "lib/tcp_send_progress.h"

// The kernel's own header: the C library's tcp_info lacks the byte counts.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace quarlo {

std::optional<TcpSendProgress> tcp_send_progress(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  int unacked = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked < 0) return std::nullopt;
  return TcpSendProgress{info.tcpi_bytes_acked, static_cast<std::uint64_t>(unacked)};
}

}  // namespace quarlo
