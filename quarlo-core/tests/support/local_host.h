// A session host's shared state built inside the test process, without a
// pseudo-terminal, socket or threads, so the output path and the size rules
// can be driven step by step with exact times and exact client states.
//
//   test::LocalHost h(80, 24);
//   auto phone = h.add_client(ClientRole::kInteractive, ClientKind::kPhone, Size{100, 30});
//   session_host::reelect_size_driver(*h.state, 0);
//   auto frames = h.take_frames(*phone);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session_host/host.h"

namespace quarlo::test {

struct TakenFrame {
  protocol::HostFrame frame;
  bool output = false;  // queued as output-class
  session_host::SharedFrame shared;  // the very object queued, to compare identity
};

class LocalHost {
 public:
  LocalHost(std::uint16_t cols, std::uint16_t rows);

  session_host::StatePtr state;

  // Registers a client as a connection would (cursor at the current
  // history position, appended to the list); nothing is applied.
  session_host::ClientPtr add_client(protocol::ClientRole role, protocol::ClientKind kind,
                                     std::optional<protocol::Size> size = std::nullopt,
                                     bool snapshot = false, bool clipboard = false);

  // Everything queued for the client's writer so far, in order; wake-ups
  // are counted apart.
  std::vector<TakenFrame> take_frames(session_host::HostClient& client, int* wakeups = nullptr);

  // Feeds program output through the output path at `now`.
  void output(std::string_view bytes, session_host::Clock::time_point now);

 private:
  std::uint64_t next_id_ = 1;
};

}  // namespace quarlo::test
