// The preview's side towards the development server (the upstream): the
// small readers of answer and request heads with which the proxy decides how
// to forward, and the TLS bridges put in front of development servers that
// speak only HTTPS, so that the proxy always speaks plain HTTP/1.1 to a
// loopback port. The connecting and bridging coroutines are declared in
// preview/preview_io.h, which shows Asio.
//
// A head here is the text of a request or an answer up to its empty line:
// a first line and header lines separated by LF, a CR before the LF being
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlo {

// How the body of an upstream answer ends.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // kLength only
  bool operator==(const BodyFraming&) const = default;
};

// The status code after the first single space of the first line (an
// optional "+" allowed); 0 when it is missing or not a 16-bit number.
std::uint16_t response_status(std::string_view head);
// None for 1xx, 204, 304 and answers to HEAD; chunked when the last
// Transfer-Encoding value ends with "chunked"; until-close for any other
// Transfer-Encoding; a length for exactly one readable Content-Length;
// until-close otherwise.
BodyFraming response_body_framing(std::string_view head, bool request_is_head);
// Every value of a header (name in any letter case), trimmed, in head order;
// lines beginning with a space or a tab are not headers.
std::vector<std::string> header_values(std::string_view head, std::string_view name);
// The first value of a header, trimmed.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

bool is_head_method(std::string_view method);
// GET, HEAD and OPTIONS in any letter case.
bool is_retry_safe_method(std::string_view method);

// Whether the answer redirects the request to the very address it came in
// on: its Location, moved onto the public base, is the base followed by the
// request's target.
bool is_self_redirect(std::string_view response_head, std::string_view request_head,
                      const std::optional<std::string>& rewrite_host,
                      std::string_view public_base);

// Both values as a pair, or nothing when either is missing.
std::optional<std::pair<std::string, std::string>> zip_options(
    const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace quarlo
