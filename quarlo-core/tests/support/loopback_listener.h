// What the loopback servers of the tests share: a listening socket on
// 127.0.0.1 and the loop that accepts from it, one connection at a time,
// until the server stops.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "lib/fd.h"

namespace quarlo::test {

struct LoopbackListener {
  UniqueFd fd;  // blocking and close-on-exec
  std::uint16_t port = 0;
};

// Listens on 127.0.0.1 at `port` (0: any free one). Throws
// std::runtime_error naming `who` when it cannot.
LoopbackListener listen_on_loopback(std::string_view who, std::uint16_t port = 0);

// Accepts connections (close-on-exec) and hands each to `take`, until
// `take` returns false (the connection it was given is then closed), the
// listener is shut down, or `stop` (an eventfd, or -1 for none) becomes
// readable.
void accept_connections(int listener, int stop, const std::function<bool(UniqueFd)>& take);

}  // namespace quarlo::test
