// Outgoing HTTPS to the cloud service, through libcurl. Proxy variables are
// honoured, but read from the environment overlay and handed to libcurl
// explicitly, so libcurl never reads the process environment itself.
// Loopback traffic to the daemon's own listener never comes through here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo {

struct CloudReply {
  long status = 0;
  std::string body;
};

// POSTs `json_body` (content type application/json) to `url` with
// "Authorization: Bearer <token>" (no such header for an empty token). Fails on any transport problem, the
// timeout included; any HTTP status is a reply.
Result<CloudReply> cloud_post_json(const std::string& url, std::string_view bearer_token,
                                   std::string_view json_body, std::chrono::milliseconds timeout);

}  // namespace quarlo
