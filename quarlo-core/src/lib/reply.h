// The error answer of an HTTP route: a status and one JSON object with at
// least the member "error" (a sentence for people or a snake_case code), sent
// as "application/json" with members in ascending byte order. Stores and
// checks below the server build these too, so the type stands here.
#pragma once

#include <string>
#include <string_view>

#include "lib/json_record.h"

namespace quarlo {

struct ErrorReply {
  unsigned status = 500;
  json::Json body = json::Json::object();

  // The body as sent: compact, members sorted; text that is not UTF-8 (an
  // id a client sent, say) is replaced rather than thrown on.
  std::string body_text() const { return json::dump(body); }
  bool operator==(const ErrorReply&) const = default;
};

inline constexpr std::string_view kErrorReplyContentType = "application/json";

// A reply whose body has the one member "error".
ErrorReply error_reply(unsigned status, std::string_view error);

}  // namespace quarlo
