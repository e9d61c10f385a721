// A fake cloud service for tests: an HTTP/1.1 server on a free loopback
// port that answers each request by its method and path (the target without
// its query) from a script, and records every request. Paths without a
// script answer 404. An entry may wait before answering, or hold the answer
// until the client gives up (closes its side) or the fake ends. Point the
// code under test at it with QUARLO_TEST_CLOUD_ORIGIN = origin().
//
//   test::FakeCloud cloud;
//   cloud.script("POST", "/api/native/tunnel/claim", {{.status = 500, .body = "oops"}});
//   test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", cloud.origin());
//   ...
//   auto seen = cloud.requests("POST", "/api/native/tunnel/claim");
//   EXPECT_EQ(seen.at(0).header("authorization"), "Bearer tok");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlo::test {

class ScriptedHttpServer;
struct ScriptedRequest;

struct FakeCloudAnswer {
  int status = 200;
  std::string body = "{}";
  // Sent with a body; an empty body goes without one.
  std::string content_type = "application/json";
  // Further answer headers, as written.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before answering.
  std::chrono::milliseconds delay{0};
  // Never answered: the connection stays open until the client closes it or
  // the fake ends.
  bool hold = false;
};

struct FakeCloudRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it had arrived whole
  // The header's value (any letter case of `name`), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the value for QUARLO_TEST_CLOUD_ORIGIN.
  std::string origin() const;

  // The answers to `method` `path` from now on, one per request; the last
  // one repeats. Replaces that path's earlier script and its place in it.
  void script(std::string method, std::string path, std::vector<FakeCloudAnswer> answers);

  // Requests to `path` (any method) are passed on byte for byte to a server
  // on loopback `port`, and the connection is then joined to it both ways
  // until either side closes: the relay hub's WebSocket lives on the
  // cloud's own origin. A path ending in "/" takes every path under it.
  // Such requests are recorded too.
  void forward(std::string path, std::uint16_t port);

  // Every request so far, in arrival order; or only those to `method` `path`.
  std::vector<FakeCloudRequest> requests() const;
  std::vector<FakeCloudRequest> requests(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests arrived in all; false after `timeout`.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Script {
    std::vector<FakeCloudAnswer> answers;
    std::size_t next = 0;
  };
  FakeCloudAnswer answer_for(const std::string& method, const std::string& path);
  void join(const ScriptedRequest& req, int fd, std::uint16_t port);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  std::vector<FakeCloudRequest> requests_;
  std::map<std::string, std::uint16_t> forwards_;
  std::atomic<bool> stopping_{false};
  // Last: it ends (and waits for its handlers) before the members above go.
  std::unique_ptr<ScriptedHttpServer> server_;
};

}  // namespace quarlo::test
