// A development server for the web preview's tests, on a free loopback
// port: it reads requests one after another on each connection (a head,
// then a Content-Length body or a chunked one), records each with the
// number of the connection it came on and every byte that connection
// carried, and answers with whatever bytes the test's handler returns (or
// closes without answering). Connections are kept until the handler asks
// to close one, the client closes, or close_idle() drops the idle ones.
//
//   test::RawUpstream up([](const test::RawRequest& r) {
//     return test::RawReply{test::http_answer(200, {}, "hi")};
//   });
//   ... up.requests()[0].head, up.connections()
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"

namespace quarlo::test {

struct RawRequest {
  std::string head;  // request line, headers and the blank line, as received
  std::string body;  // as received (chunked bodies still chunked)
  std::size_t connection = 0;  // 1 for the first connection accepted
  // The first value of a header (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Every header line after the request line, as received.
  std::vector<std::string> header_lines() const;
};

struct RawReply {
  std::string bytes;       // written as they are
  bool close = false;      // close the connection after writing
  bool no_answer = false;  // close without writing anything
};

class RawUpstream {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;
  explicit RawUpstream(Handler handler, std::uint16_t port = 0);
  ~RawUpstream();
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RawRequest> requests() const;
  // Every byte received on connection n (1-based).
  std::string received_on(std::size_t n) const;
  std::size_t connections() const { return connections_.load(); }
  // Waits until `n` requests were recorded.
  bool wait_requests(std::size_t n) const;
  // Closes every connection that waits for its next request; how many.
  std::size_t close_idle();

 private:
  void accept_loop();
  void serve(int fd, std::size_t number);

  Handler handler_;
  UniqueFd listener_;
  UniqueFd wake_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<std::string> received_;
  std::vector<int> idle_;
  std::vector<int> open_;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace quarlo::test
