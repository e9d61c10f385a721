// One HTTP/1.1 exchange with a listener on 127.0.0.1: a fresh connection,
// one request, the answer's head and (for a success) its body, all within
// one time limit, on a private event loop in the calling thread. Never
// through a proxy: loopback goes direct whatever the proxy variables say.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarlo::cli {

struct LoopbackRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length
};

struct LoopbackReply {
  enum class Kind {
    kNoAnswer,    // no connection, or no answer head within the limit
    kAnswered,    // a head came; for 2xx also the whole body
    kBodyFailed,  // a 2xx head came, its body did not (cut short, too slow)
  };
  Kind kind = Kind::kNoAnswer;
  int status = 0;
  std::string body;  // 2xx answers only
};

// Larger answers are a failure of the body.
inline constexpr std::size_t kMaxAnswerBody = 64u << 20;

LoopbackReply loopback_exchange(std::uint16_t port, const LoopbackRequest& request,
                                std::chrono::milliseconds limit);

}  // namespace quarlo::cli
