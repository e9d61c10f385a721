// One HTTP/1.1 exchange with a listener on 127.0.0.1: a fresh connection,
// one request with "Connection: close", the answer's head and body, all
// within one time limit, on a private event loop in the calling thread
// (the call blocks it). Never through a proxy: loopback goes direct
// whatever the proxy variables say; a redirect is an answer like any other
// and is never followed.
//
// The admin clients of the command line and of the desktop use it; the
// answer's body is kept whatever the status, since a refusal's body may
// say why.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlo {

struct LoopbackRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length
};

struct LoopbackReply {
  enum class Kind {
    kNoClient,    // no socket could be made; nothing was tried
    kNoAnswer,    // no connection, or no answer head within the limit
    kAnswered,    // the head and the whole body came
    kBodyFailed,  // the head came, the whole body did not (cut short, too slow, too large)
  };
  Kind kind = Kind::kNoAnswer;
  int status = 0;     // once a head came
  std::string body;   // kAnswered only
  std::string error;  // why, for kNoClient, kNoAnswer and kBodyFailed ("Connection refused", "timed out")
};

// Larger answers are a failure of the body.
inline constexpr std::size_t kMaxAnswerBody = 64u << 20;

LoopbackReply loopback_exchange(std::uint16_t port, const LoopbackRequest& request, std::chrono::milliseconds limit);

// A day text as the audit routes name days: exactly "YYYY-MM-DD" in ASCII
// digits; the numbers' ranges are the daemon's to judge.
bool is_valid_day(std::string_view day);

}  // namespace quarlo
