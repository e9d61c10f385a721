// A small stand-in for a session host on a real Unix socket, for testing
// clients of the host protocol without a pseudo-terminal or a child.
//
// It accepts any number of connections, splits what each one sends into
// frames, records every frame, and answers from a script:
//   - Hello gets the Welcome (set_welcome; by default one naming the session),
//   - Ping gets a Pong with the same n,
//   - Bye ends the connection,
//   - every other type is only recorded,
// unless on() replaces the answer for a type. go_silent() makes it a host
// that reads but never writes; set_greeting() sends bytes as soon as a
// connection is accepted. A frame it cannot split (length 0 or over 1 MiB)
// ends that connection, as a host would.
//
//   test::FakeHost host(socket_path, "s1");
//   host.on(FrameType::kInput, [](const HostFrame&) {
//     return test::FakeHost::Reply{{protocol::encode_error_frame("exited", "", false)}};
//   });
//   ... run the client ...
//   EXPECT_EQ(host.received_types(), (std::vector<FrameType>{kHello, kInput, kPing, kBye}));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"
#include "session_host/protocol.h"
#include "support/test_support.h"

namespace quarlo::test {

class FakeHost {
 public:
  struct Reply {
    std::vector<std::string> frames;  // encoded frames, written back in order
    bool close = false;               // end the connection after writing them
  };
  using Responder = std::function<Reply(const protocol::HostFrame&)>;

  struct Received {
    int connection = 0;  // 0, 1, ... in the order connections were accepted
    protocol::HostFrame frame;
  };

  // Listens on `socket_path` (mode 0600), removed again at the end.
  FakeHost(std::string socket_path, std::string session_id);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::string& path() const { return path_; }

  // ---- script (set before a client connects) ----
  void set_welcome(protocol::Welcome w);
  const protocol::Welcome& welcome() const { return welcome_; }
  void on(protocol::FrameType type, Responder r);
  void go_silent();
  // Bytes sent as soon as a connection is accepted, before anything is read.
  void set_greeting(std::string bytes);

  // An Error frame as a reply.
  static Reply error_reply(std::string_view code, std::string_view msg, bool fatal);

  // ---- what happened ----
  std::vector<Received> received() const;
  std::vector<protocol::FrameType> received_types() const;
  int accepted() const;
  int closed() const;  // connections that have ended, from either side
  // Waits (on an event, not a poll) until `pred(received())` holds.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& pred,
                std::chrono::milliseconds timeout = kEventLimit);
  bool wait_closed(int n, std::chrono::milliseconds timeout = kEventLimit);

 private:
  void accept_loop();
  void serve(int index, UniqueFd conn);
  Reply answer(const protocol::HostFrame& f);

  std::string path_;
  protocol::Welcome welcome_;
  UniqueFd listener_;
  PipePair wake_;  // written once at the end to stop every thread

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<protocol::FrameType, Responder> responders_;
  bool silent_ = false;
  std::string greeting_;
  std::vector<Received> received_;
  int accepted_ = 0;
  int closed_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quarlo::test
