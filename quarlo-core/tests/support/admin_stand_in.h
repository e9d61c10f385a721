// Stands in for the daemon where a test needs answers the daemon never
// gives (a 409, a body that stalls, a listener that never answers) or
// answers of its own choosing: each request gets the answer a function
// picks for it. Built on ScriptedHttpServer, so requests are recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/scripted_http_server.h"

namespace quarlo::test {

struct CannedAnswer {
  enum class Shape {
    kWhole,          // status line, headers and the whole body
    kHeadThenStall,  // the head promises a body that never comes
    kSilent,         // the request is read and never answered
  };
  int status = 200;
  std::string body = "{}";
  Shape shape = Shape::kWhole;
};

class AdminStandIn {
 public:
  // The function may be called from several connection threads at once.
  explicit AdminStandIn(std::function<CannedAnswer(const ScriptedRequest&)> answer);

  std::uint16_t port() const { return server_.port(); }
  std::vector<ScriptedRequest> requests() const { return server_.requests(); }

 private:
  ScriptedHttpServer server_;
};

}  // namespace quarlo::test
