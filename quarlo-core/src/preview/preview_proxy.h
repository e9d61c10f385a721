// The preview proxy: the HTTP/1.1 reverse proxy behind a web preview. Once
// POST /preview-token has bound the preview listener, every connection to it
// is served here: each request must carry a live preview token (the query
// piece "pt", turned into the cookie "pv" by a redirect, or that cookie),
// and is then forwarded to the development server on the current target
// port of this computer, rewritten so that the server sees itself addressed
// at 127.0.0.1 and its own port; answers are rewritten (preview_response.h)
// so that links, redirects and cookies point back at the address the phone
// used. Phones reach the listener on the local network, or through the
// relay's "preview" surface, which replays requests from 127.0.0.1; only
// loopback peers are trusted for x-forwarded-proto and x-forwarded-host.
//
// The proxy speaks HTTP/1.1 itself over raw TCP: heads are read as text
// (4,096 bytes at a time, at most 65,536, invalid UTF-8 replaced) and
// rewritten line by line; bodies are copied as bytes. Each client connection
// is one task on the preview runtime, on a strand of its own; it owns its
// received bytes and at most one kept upstream connection. The proxy's own
// answers are the three below (401, 503, 502); every other failure closes
// the connection without one. It writes no log lines.
//
// Bounds: a first head must be complete within PreviewProxySettings'
// first-head limit (an open listener must not collect silent connections),
// later heads within the later-head limit; at most max_connections client
// connections are open at once, at most max_connections_per_address of them
// from one address that is not loopback, and one accepted beyond that is
// closed at once, unless it comes from an address under its share: then a
// connection waiting for a head gives way to it, one of an address over its
// share first (server/connection_caps.h), so that a phone always gets an
// answer. Upstream connections have no time limit of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/peer.h"
#include "lib/result.h"

namespace quarlo {

class PreviewState;

// Request bodies of at most this many bytes are held and may be retried.
inline constexpr std::uint64_t kMaxBufferedRequestBody = 1048576;
// A head may grow to this many bytes before it is refused.
inline constexpr std::size_t kMaxHeadBytes = 65536;

inline constexpr std::string_view kUnauthorizedStatus = "401 Unauthorized";
inline constexpr std::string_view kUnauthorizedBody = "preview: unauthorized";
inline constexpr std::string_view kNoTargetStatus = "503 Service Unavailable";
inline constexpr std::string_view kNoTargetBody = "preview: no target port set";
inline constexpr std::string_view kUnreachableStatus = "502 Bad Gateway";
inline constexpr std::string_view kUnreachableBody = "preview: upstream unreachable";

// A request as the proxy forwards it.
struct PreviewRequest {
  std::string head;          // as received (converted text), blank line included
  std::string method;
  std::string request_line;  // method, forwarded target and version
  std::string headers;       // the head after its first CR LF, blank line included
  std::string token;
  bool token_from_query = false;
  std::string target;        // the forwarded target, without "pt" pieces
  bool is_get = false;
};

// A request head authorised: the request, or the proxy's answer to send
// (after which the connection closes).
struct Refusal {
  std::string answer;
};
Result<PreviewRequest, Refusal> authorise_preview_request(const PreviewState& state,
                                                          std::string head);

// "HTTP/1.1 <status>", a plain-text body and "Connection: close".
std::string error_response(std::string_view status, std::string_view body);
// Whether the phone came over https: an x-forwarded-proto of "https" from a
// trusted (loopback) peer.
bool forwarded_https(std::string_view header_block, bool trusted);
// The origin the phone used: the scheme, "://" and the host, taken from a
// trusted peer's x-forwarded-host, else from the Host header.
std::optional<std::string> public_origin(std::string_view header_block, bool https, bool trusted);
// The grant's rewrite host, else its learned host, while it is valid.
std::optional<std::string> grant_rewrite_host(const PreviewState& state, std::string_view token);
// HTTP/1.0 in the first line, or a Connection value "close".
bool wants_close(std::string_view head);
// Whether the body may be held (no Transfer-Encoding, Expect or Upgrade; no
// or one readable Content-Length of at most kMaxBufferedRequestBody), and
// its length.
std::pair<bool, std::uint64_t> request_body_bufferable(std::string_view head);

// The upstream head's rewriting steps, each over a header block split at
// CR LF (trailing empty lines kept) and joined again.
std::string rewrite_request_origins(std::string_view header_block,
                                    const std::optional<std::string>& public_origin,
                                    std::uint16_t port);
std::string rewrite_host_header(std::string_view header_block, std::uint16_t port, bool identity);
std::string force_connection_close(std::string_view header_block);

// The 302 that turns a query token into the cookie: Location is the
// forwarded target; "Connection: close" unless the connection is kept.
std::string cookie_redirect(const PreviewRequest& request, bool https, bool keep_open);

// A peer the proxy trusts for the forwarding headers: IPv4 127.0.0.0/8
// (also as an IPv4-mapped IPv6 address) or ::1.
bool is_loopback_peer(const std::optional<PeerAddress>& peer);

// Binds the preview listener on the preview runtime and starts accepting;
// the port bound, or the system's error text.
Result<std::uint16_t> start_preview_listener(PreviewState& state, const PeerAddress& address,
                                             std::uint16_t port);

}  // namespace quarlo
