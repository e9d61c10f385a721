// A small HTTP/1.1 server on a free loopback port that records every
// request and answers each with the next status of a script (the last one
// repeats), standing in for the cloud service.
#pragma once

#include <atomic>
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
};

class RecordingHttpServer {
 public:
  explicit RecordingHttpServer(std::vector<int> statuses = {200});
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::vector<int> statuses_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarlo::test
