// A small HTTP/1.1 server on a free loopback port whose answers a test
// writes byte by byte: each connection's request is read and recorded (with
// its headers in arrival order), then handed with the connected descriptor
// to the test's handler, which writes whatever answer it wants (whole, cut
// off, chunked, never) and returns; the connection then closes. One thread
// per connection, so handlers may block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fd.h"

namespace quarlo::test {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
  // The first value of that name, any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<void(const ScriptedRequest&, int fd)>;
  explicit ScriptedHttpServer(Handler handler);
  // Releases every hold, stops accepting and waits for the handlers.
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<ScriptedRequest> requests() const;
  // Handlers running now.
  std::size_t active() const;

  // For handlers: waits until release() (true) or until the client closes
  // its side of `fd` or the server stops (false).
  bool hold(int fd);
  // Lets the holding handlers go on: all of them, or only `n`.
  void release(std::size_t n = static_cast<std::size_t>(-1));

 private:
  void accept_loop();
  void serve(UniqueFd conn);

  Handler handler_;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd: written to stop
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<ScriptedRequest> requests_;
  std::size_t active_ = 0;
  std::size_t releases_ = 0;  // holds that may still return true
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// The User-Agent of the daemon's port listing, which probes every listener
// it can see: test servers answer it 404 and do not count it.
inline constexpr std::string_view kPortProbeAgent = "quarlo-preview";

// Writes every byte (a closed peer ends it quietly).
void write_all(int fd, std::string_view bytes);
// A whole answer with Content-Length; `headers` are written as given.
std::string http_answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body);

}  // namespace quarlo::test
