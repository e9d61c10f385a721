// The web preview's text rewriting: the pure functions with which the
// preview proxy adapts traffic between a phone and a development server that
// expects to be addressed as a local host. They recognise local development
// hosts, move absolute local URLs onto the public base the phone used,
// rewrite cookies, replace origins inside page text, point a request's
// Origin and Referer back at the development server, and rebuild an answer
// head for a body whose length changed.
//
// Nothing here does input or output. The one piece of state is the cache of
// compiled patterns behind rewrite_origins_in_text (a mutex held only for a
// lookup or an insert; matching runs without it), so every function may be
// called from any thread. Inputs are heads and pages from any development
// server: every function takes any bytes without failing.
//
// Terms: the public base is what the phone reaches the preview under (scheme,
// host, maybe a port, maybe a trailing "/"); a head line is one line of an
// HTTP head without its line end. Only http, https and scheme-relative URLs
// are moved, never ws or wss ones, and nothing is ever injected into pages.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

// Byte by byte after ASCII lower-casing (bytes outside A-Z compare exactly);
// texts of different lengths are never equal.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// Four dot-separated decimal octets of 0 to 255 ("0" or a number without a
// leading zero) and nothing else; the octets in order.
std::optional<std::array<unsigned, 4>> parse_dotted_ipv4(std::string_view text);

// A bare host from what a phone sends as a rewrite origin: blanks trimmed,
// a scheme, a path and a numeric port stripped; only ASCII letters, digits,
// "-" and "." may remain, in the letter case given. Nothing otherwise.
std::optional<std::string> parse_rewrite_host(std::string_view text);

// A host (expected in lower case) that names this computer or its local
// network the way development servers are addressed: localhost and the
// local-only name suffixes, the private, loopback and link-local IPv4
// ranges and 0.0.0.0. Trailing dots are ignored; IPv6 text never counts.
bool is_local_dev_host(std::string_view host);

// An absolute (http, https) or scheme-relative URL that names a local host
// (loopback, ::1, a local development name, or `rewrite_host` in any letter
// case) moved onto the public base: the base without trailing "/" followed
// by the URL's path, query and fragment. Nothing for any other URL (user
// information, another scheme, another host).
std::optional<std::string> rewrite_local_url(std::string_view url,
                                             const std::optional<std::string>& rewrite_host,
                                             std::string_view public_base);

// A Set-Cookie value that works through the public address: Domain dropped;
// without keep_secure also Secure dropped and SameSite=None made Lax; empty
// attributes dropped; pieces trimmed and joined with "; ".
std::string rewrite_set_cookie(std::string_view value, bool keep_secure);

// Every non-overlapping match of `pattern` replaced, literally, by
// `replacement`, except a match directly followed by a letter or digit of
// any script, "-", "." or "_" (the match is then only the start of a longer
// name). A pattern that does not compile leaves the text as it is. The last
// kMaxCachedPatterns compiled patterns are kept. Text that is not valid
// UTF-8 has no match; `known_valid` skips that check for text that is known
// to be valid (utf8_lossy's output) and must never be given other text.
inline constexpr std::size_t kMaxCachedPatterns = 16;
std::string rewrite_origins_in_text(std::string_view text, std::string_view pattern,
                                    std::string_view replacement, bool known_valid = false);

// Both rewrites of a page's URLs that name the development host `host` (as
// parse_rewrite_host gives it, with or without a port): first every
// http, https or scheme-relative URL becomes `origin` (given without a
// trailing "/"), then, in that result, every such URL written with escaped
// slashes (as inside JSON strings) becomes `origin` with each "/" written as
// "\/"; both with rewrite_origins_in_text's rules. The text must be valid
// UTF-8. One scan gives both when no replacement can take part in a match of
// the second kind (the origin holds no backslash and no byte above 0x7F and
// ends with no start of a scheme, the host ends with none); otherwise the
// two passes run one after the other. The bytes are the same either way.
// With `offload`, a large text's second half is scanned and rewritten by a
// job given to it while this thread does the first (the half not yet begun
// there is taken back here, so nothing waits on a busy thread).
using OffloadJob = std::function<void(std::function<void()>)>;
std::string rewrite_dev_host_urls(std::string_view text, std::string_view host,
                                  std::string_view origin, const OffloadJob& offload = {});
// The same bytes as `first` followed by `second`: a large text shared with
// `offload` comes back as the two halves each thread rewrote, so that
// neither is copied again to join them (`second` is otherwise empty).
struct DevHostBlocks {
  std::string first;
  std::string second;
};
DevHostBlocks rewrite_dev_host_urls_in_blocks(std::string_view text, std::string_view host,
                                              std::string_view origin,
                                              const OffloadJob& offload = {});

// The line functions: line 0 (the status line) is never changed.
// A Set-Cookie header line with its value through rewrite_set_cookie.
std::string rewrite_set_cookie_line(std::string_view line, std::size_t number, bool keep_secure);
// A Location header line whose URL is local, moved onto the public base;
// `rewritten` is set when the line changed.
std::string rewrite_location_line(std::string_view line, std::size_t number,
                                  const std::optional<std::string>& rewrite_host,
                                  std::string_view public_base, bool& rewritten);
// A request's Origin equal to the public origin (any letter case), or a
// Referer that begins with it (exact case) and ends there or goes on with
// "/" or "?", pointed at the upstream origin.
std::string rewrite_request_origin_line(std::string_view line, std::string_view public_origin,
                                        std::string_view upstream_origin);
// A Host header line (not a continuation line).
bool is_host_header_line(std::string_view line);

// An answer head for a body of exactly `body_length` bytes on a connection
// that closes afterwards: Connection, Content-Length and Transfer-Encoding
// lines dropped (Content-Encoding too unless kept), then "Content-Length"
// and "Connection: close" appended, every line ended by CR LF. A head with
// bare LF line ends comes out the same.
std::string rebuild_response_head(std::string_view head, std::size_t body_length,
                                  bool keep_content_encoding);

}  // namespace quarlo
