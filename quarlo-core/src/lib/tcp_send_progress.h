// How far a TCP connection's sending has come, as the kernel counts it: the
// bytes the peer has acknowledged since the connection opened and the bytes
// written but not yet acknowledged. Their sum is the stream position of the
// next byte written, so a writer can tell which of its writes a peer that
// stopped reading still has not taken, however much the kernel queued.
#pragma once

#include <cstdint>
#include <optional>

namespace quarlo {

struct TcpSendProgress {
  std::uint64_t acked = 0;
  std::uint64_t unacked = 0;
  std::uint64_t written() const { return acked + unacked; }
};

// Nothing when `fd` is no TCP socket, or the kernel cannot tell.
std::optional<TcpSendProgress> tcp_send_progress(int fd);

}  // namespace quarlo
