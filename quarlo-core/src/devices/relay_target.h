// Where a relayed request goes and what it carries: before the relay
// executor replays a phone's request or stream against this computer's own
// listener, the frame's `url` becomes an absolute loopback URL (or a
// refusal) and the frame's header object becomes the loopback request's
// header list. The headers added here tell the request gate that the request
// was replayed and on whose behalf: `x-quarlo-channel` ("relay" or "e2e")
// and, from an end-to-end executor, `x-quarlo-peer` with this process's
// relay marker (auth/peer.h) and the phone's client key.
//
// The URL follows the WHATWG rules a browser would apply to the same text
// (tab and line breaks removed, dot segments resolved also when spelled
// with %2e, other escapes kept, unsafe bytes percent-encoded, the fragment
// dropped), so that the path tested here is the path the listener sees.
// Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/relay.h"
#include "lib/result.h"

namespace quarlo {

// The peer of an end-to-end executor: the phone's client key (the text that
// request authentication and the failure limiters know it by) and whether
// its `/e2e` connection came from outside the private networks. The relay
// tunnel's executor has none.
struct ExecutorPeer {
  std::string client_key;
  bool remote_peer = false;
};

// A target refused, answered as an `http_res` with `status` and
// {"error": message}, or as a `ws_close` with `close_code` and the message.
struct LoopbackRefusal {
  std::string message;
  std::uint16_t status = 0;
  std::uint16_t close_code = 0;
  bool operator==(const LoopbackRefusal&) const = default;
};

inline constexpr std::string_view kBadUrl = "bad url";
inline constexpr std::string_view kAdminLoopbackOnly = "admin API is loopback-only";
inline constexpr std::string_view kNestedE2e = "nested e2e channel";

// An absolute URL on 127.0.0.1 as parsed: what was checked is what is sent.
struct LoopbackUrl {
  std::string scheme;  // "http" or "ws"
  std::uint16_t port = 0;
  std::string path;                  // dot segments resolved, percent-encoded
  std::optional<std::string> query;  // after "?", percent-encoded
  // The request target: path, then "?" and the query when there is one.
  std::string target() const;
  // The whole URL (the port left out when it is the scheme's default).
  std::string text() const;
};

// The loopback URL for a frame's `url`, or the refusal. `scheme` is "http"
// for requests and "ws" for streams; `preview` is set when the target is the
// web preview's proxy rather than the daemon (no admin refusal then).
Result<LoopbackUrl, LoopbackRefusal> loopback_url(std::string_view scheme, std::uint16_t port,
                                                  std::string_view path,
                                                  const std::optional<ExecutorPeer>& peer,
                                                  bool preview);

// An ordered list of header names (lower case) and values.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The loopback request's headers from the phone's header object.
// `forwarded_proto` is "https" for requests and "wss" for streams.
HeaderPairs rewrite_relay_headers(const std::optional<ExecutorPeer>& peer,
                                  const FrameHeaders& phone_headers,
                                  std::string_view forwarded_proto);
// The same, then `host` from the first kept `x-forwarded-host` that
// forwarded_host accepts, for the web preview.
HeaderPairs rewrite_preview_headers(const std::optional<ExecutorPeer>& peer,
                                    const FrameHeaders& phone_headers,
                                    std::string_view forwarded_proto);

// The first comma-separated element of an `x-forwarded-host` value,
// trimmed, when it is 1 to 260 characters of ASCII letters, digits, "-",
// ".", ":", "[" and "]"; otherwise nothing.
std::optional<std::string> forwarded_host(std::string_view value);

}  // namespace quarlo
