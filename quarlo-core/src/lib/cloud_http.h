// Outgoing HTTP(S) to the cloud service and to webhooks, through libcurl:
// http and https only, no redirects followed, any status a reply. Proxy
// variables are honoured, but read from the environment overlay and handed
// to libcurl explicitly, so libcurl never reads the process environment
// itself; a loopback address never goes through a proxy. Loopback traffic
// to the daemon's own listener never comes through here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo {

struct CloudReply {
  long status = 0;
  std::string body;
};

// POSTs `json_body` (content type application/json) to `url` with
// "Authorization: Bearer <token>" (no such header when the token is
// nothing). Fails on any transport problem, the timeout included; any HTTP
// status is a reply. The token is never logged.
Result<CloudReply> cloud_post_json(const std::string& url,
                                   const std::optional<std::string_view>& bearer_token,
                                   std::string_view json_body, std::chrono::milliseconds timeout);

// Whether the URL's host is a loopback address (127.0.0.0/8, ::1 or
// "localhost"); a URL that does not parse is not.
bool url_host_is_loopback(std::string_view url);

}  // namespace quarlo
