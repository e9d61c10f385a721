// A small HTTP/1.1 server on a free loopback port that records every
// request and answers each with the next status of a script (the last one
// repeats), standing in for the cloud service; or, given an answer function,
// with that function's answer for each request (a status and a body, or a
// head whose body never comes, or nothing at all), standing in for answers
// the daemon never gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
};

struct CannedAnswer {
  enum class Shape {
    kWhole,          // status line, headers and the whole body
    kHeadThenStall,  // the head promises the body, which never comes
    kSilent,         // the request is read and never answered
  };
  int status = 200;
  std::string body = "{}";
  Shape shape = Shape::kWhole;
};

class RecordingHttpServer {
 public:
  explicit RecordingHttpServer(std::vector<int> statuses = {200});
  explicit RecordingHttpServer(std::function<CannedAnswer(const RecordedRequest&)> answer);
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;

 private:
  void start();
  void serve();

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::vector<int> statuses_;
  std::function<CannedAnswer(const RecordedRequest&)> answer_;
  // Connections left open by stalled and silent answers, closed at the end.
  std::vector<UniqueFd> held_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarlo::test
