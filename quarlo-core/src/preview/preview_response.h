// What the preview proxy does with a development server's answer before the
// phone's browser sees it: the answer head gets the preview cookie (when the
// token came in the query), Location headers that point at the development
// server are moved onto the public origin, and Set-Cookie attributes that
// would not work through the public address are dropped. Pages, style
// sheets, scripts and JSON whose URLs may name the development server are
// held in memory (at most kMaxHeldBody bytes, decoded when compressed, the
// decoded text no larger) and their URLs pointed at the public origin; the
// development server's host comes from the grant, or is learned from the
// first pages by counting the hosts their URLs name. Every other body is
// passed on as it arrives while its framing is followed, so the proxy knows
// whether the upstream connection can be kept.
//
// The pure parts are here; reading and forwarding bodies are coroutines in
// preview/preview_io.h. The only shared state touched is the grant table,
// locked once to store a learned host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preview/preview_rewrite.h"

namespace quarlo {

class PreviewState;

// A body is held in memory up to this many bytes, and decoded to no more.
inline constexpr std::size_t kMaxHeldBody = 2097152;
// A chunk size line or trailer line may be this long.
inline constexpr std::size_t kMaxChunkLine = 8192;
// Reads while holding a body (at least this much room, at most the larger
// figure), and while passing one on.
inline constexpr std::size_t kHoldReadSize = 8192;
inline constexpr std::size_t kLargestHoldRead = 65536;
inline constexpr std::size_t kForwardReadSize = 16384;

// (rewrite host, public origin).
using OriginPair = std::pair<std::string, std::string>;

struct BodyRewritePlan {
  std::string content_encoding;  // trimmed, lower case; empty when absent
  std::optional<OriginPair> origin_pair;
  bool learn = false;
  bool operator==(const BodyRewritePlan&) const = default;
};

// A body held whole (de-chunked), or the raw bytes read so far, still in
// their transfer coding, when it could not be held.
struct ResponseBody {
  bool complete = false;
  std::string bytes;
  bool operator==(const ResponseBody&) const = default;
};

enum class ForwardOutcome {
  kReusable,     // the answer ended exactly where the received bytes ended
  kNotReusable,  // passed on, but the upstream connection may not be kept
  kFailed,       // reading or writing failed before the answer ended
};

// In order: the cookie line inserted as the last header (only into a head
// that ends with CR LF), Location headers moved (with a public origin), and
// Set-Cookie headers rewritten (Secure kept only over https).
std::string rewrite_response_head(std::string_view head, bool set_cookie, std::string_view token,
                                  bool https, const std::optional<std::string>& rewrite_host,
                                  const std::optional<std::string>& public_origin);
std::string rewrite_location_headers(std::string_view head,
                                     const std::optional<std::string>& rewrite_host,
                                     const std::optional<std::string>& public_origin);
std::string rewrite_set_cookie_headers(std::string_view head, bool keep_secure);

// Whether and how the answer's body is rewritten: only 2xx (not 204) and
// 4xx/5xx answers with an encoding that can be undone; pages and style
// sheets (and, with an origin pair, scripts and JSON).
std::optional<BodyRewritePlan> body_rewrite_plan(std::string_view head,
                                                 const std::optional<OriginPair>& origin_pair,
                                                 bool learn);

// One look at the bytes held so far: the whole body (de-chunked), a body
// that cannot be held (partial, with the bytes as they are), or nothing when
// more bytes are needed. `length` is the answer's Content-Length when
// readable. A body comes out of `held` (which is then left empty), so a held
// body is never in memory twice.
std::optional<ResponseBody> take_held_body(std::string& held, bool chunked,
                                           std::optional<std::uint64_t> length);

// The body decoded by its Content-Encoding (empty or "identity": as it is;
// "br", "gzip", "x-gzip", "deflate" as zlib or else raw); nothing when the
// data are damaged or would decode to more than kMaxHeldBody bytes.
std::optional<std::string> decode_content(std::string_view encoding, std::string_view body);

// The host the page's URLs name most often, when at least 3 URLs count and
// it has at least half of them; ties go to the host named first. Over https
// plain http URLs of any host count; otherwise only local development hosts.
std::optional<std::string> learn_dev_host(std::string_view text, bool https);

// Gives the string room for `room` bytes with an allocation of exactly
// that size (std::string's own growth may double past the limits).
void reserve_exactly(std::string& s, std::size_t room);

// The whole answer for a held body: decoded, its URLs naming the
// development host pointed at the public origin (plain and escaped-slash
// forms), with a fixed Content-Length and "Connection: close". A body that
// cannot be decoded goes out as held, its Content-Encoding kept. With
// `learn` a host learned here is stored in the token's grant.
std::string rewrite_response_body(const BodyRewritePlan& plan, std::string_view body,
                                  std::string_view head,
                                  const std::optional<std::string>& public_origin, bool https,
                                  PreviewState& state, std::string_view token);
// The same answer, its head and body apart so that they are written without
// joining them; the held body is taken over (a plain body that is already
// valid UTF-8 becomes the text without a copy).
// A large body rewritten in halves comes as `body` then `rest`.
struct RewrittenAnswer {
  std::string head;
  std::string body;
  std::string rest;
};
// With `offload`, a large text's scan is shared with another thread (see
// rewrite_dev_host_urls).
RewrittenAnswer rewrite_response_answer(
    const BodyRewritePlan& plan, std::string body, std::string_view head,
    const std::optional<std::string>& public_origin, bool https, PreviewState& state,
    std::string_view token, const OffloadJob& offload = {});

// Follows a chunked body to find where the message ends (after the trailer
// section), without changing a byte.
class ChunkedEndScanner {
 public:
  enum class State { kMore, kDone, kFailed };
  // Looks at the next bytes; answers how many of them belong to the
  // message (all of them unless it ended or failed inside them).
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }

 private:
  enum class Phase { kSizeLine, kData, kDataEnd, kTrailer };
  bool end_size_line();
  State state_ = State::kMore;
  Phase phase_ = Phase::kSizeLine;
  std::string line_;
  std::uint64_t remaining_ = 0;
};

}  // namespace quarlo
