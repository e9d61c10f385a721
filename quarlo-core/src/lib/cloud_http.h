// Outgoing HTTP(S) to the cloud service and to webhooks, through libcurl:
// http and https only, no redirects followed, any status a reply. Proxy
// variables are honoured, but read from the environment overlay and handed
// to libcurl explicitly, so libcurl never reads the process environment
// itself; a loopback address never goes through a proxy. Loopback traffic
// to the daemon's own listener never comes through here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace quarlo {

struct CloudReply {
  long status = 0;
  std::string body;  // the first 1 MiB; the rest is dropped
};

// Extra request headers, as name and value.
using CloudHeaders = std::vector<std::pair<std::string, std::string>>;

enum class CloudMethod { kGet, kPost, kDelete };

struct CloudRequest {
  CloudMethod method = CloudMethod::kGet;
  std::string url;
  // Sent as "Authorization: Bearer <token>" when present.
  std::optional<std::string> bearer;
  CloudHeaders headers;
  // Sent with "Content-Type: application/json"; without one the request has
  // no body and no content type.
  std::optional<std::string> json_body;
  // The whole exchange, connecting included.
  std::chrono::milliseconds timeout{10000};
  // Asked while the request is in flight (at least once a second); true
  // gives the request up at once, as a failure. For callers that must not
  // make a shutdown wait for a slow cloud.
  std::function<bool()> abandon;
};

// One request to the cloud service. Fails on any transport problem, the
// timeout included; any HTTP status is a reply. TLS verification is always
// on, redirects are never followed, and nothing about the request (the
// token least of all) is logged.
Result<CloudReply> cloud_request(const CloudRequest& request);

// A POST of `json_body` through cloud_request, with the bearer token when
// there is one.
Result<CloudReply> cloud_post_json(const std::string& url,
                                   const std::optional<std::string_view>& bearer_token,
                                   std::string_view json_body, std::chrono::milliseconds timeout);

// Why a request got no answer, in the order a reader would look for the
// cause: the proxy, the name, the secure connection, time, the connection.
enum class HttpFailureKind {
  kProxy,
  kNameResolution,
  kSecureConnection,
  kTimeout,
  kConnect,
  kBrokeOff,
  kTooLarge,  // the body passed the caller's cap; the transfer was stopped
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::kBrokeOff;
  std::string text;           // libcurl's description
  bool answered = false;      // a 2xx status line had arrived before the failure
};

struct HttpGetOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout{10000};
  std::size_t max_body = 1 << 20;
  // A further CA file trusted besides the system's.
  std::optional<std::string> ca_file;
  // Redirects followed, each only to https.
  long max_redirects = 0;
};

// GETs `url`. TLS peer and host verification are always on; proxies come
// from the overlay, loopback never goes through one.
Result<CloudReply, HttpFailure> http_get(const std::string& url, const HttpGetOptions& options);

// The failure class of a libcurl result code (a proxy was in use or not).
HttpFailureKind http_failure_kind(int curl_code, bool through_proxy);

// Whether the URL's host is a loopback address (127.0.0.0/8, ::1 or
// "localhost"); a URL that does not parse is not.
bool url_host_is_loopback(std::string_view url);

}  // namespace quarlo
