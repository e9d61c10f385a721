// A small HTTP/1.1 server on a free loopback port that records every
// request and answers each with the next entry of a script (the last one
// repeats), standing in for the cloud service or a webhook receiver. An
// entry's status may be kNoAnswer: that request is recorded and its
// connection held open, unanswered, until the server ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"

namespace quarlo::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it had arrived whole
};

struct ScriptedAnswer {
  int status = 200;
  std::string body = "{}";
};

class RecordingHttpServer {
 public:
  static constexpr int kNoAnswer = 0;

  explicit RecordingHttpServer(std::vector<int> statuses = {200});
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  // Replaces the script (statuses and bodies) for the requests still to come.
  void script(std::vector<ScriptedAnswer> answers);
  // Closes the connections held without an answer.
  void release_held();
  // Waits until at least `n` requests were recorded; false after the timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void serve();

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::vector<ScriptedAnswer> answers_;
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::vector<UniqueFd> held_;  // connections never answered
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarlo::test
