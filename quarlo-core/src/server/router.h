// The daemon's HTTP routing, free of any network code: requests and
// responses as plain values, handlers registered per path and method, and
// the rules around them:
// - paths match exactly, segment by segment, on the path as sent (so a
//   percent-encoded path can never slip past a prefix test such as the
//   /admin one); a ":name" segment matches one segment, handed to the
//   handler percent-decoded; a trailing slash makes another path;
// - every request passes the request gate first, whatever the match;
// - no path: 404, empty body; a path without the method: 405, empty body;
//   HEAD is served by the path's GET handler and answered without a body;
// - a handler that reads its body gets it within its limit; JSON routes
//   refuse a wrong content type, an oversized body, text that is not JSON
//   and JSON of the wrong shape before the handler runs, with plain texts.
//
// Handlers run on the blocking pool (see server.h), so they may block.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/peer.h"
#include "auth/request_auth.h"
#include "server/error_reply.h"
#include "lib/json_record.h"

namespace quarlo {

class AppState;

enum class HttpMethod { kGet, kPost, kPut, kPatch, kDelete };
std::string_view method_name(HttpMethod m);

// What a route's handler does before anything else (the route table's
// authentication column).
enum class RouteAuth {
  kNone,         // reads no credential
  kDevice,       // a paired device's signature
  kAdmin,        // the admin token, from this computer only
  kInBand,       // a WebSocket that authenticates inside its stream
  kPairingCode,  // a pairing code in the body
};
std::string_view route_auth_name(RouteAuth a);

// Request-body limits: the default for every route that reads its body, and
// the two larger ones for uploads and feedback with screenshots.
inline constexpr std::size_t kDefaultBodyLimit = 2097152;    // 2 MiB
inline constexpr std::size_t kUploadBodyLimit = 26214400;    // 25 MiB
inline constexpr std::size_t kFeedbackBodyLimit = 12582912;  // 12 MiB

enum class BodyKind {
  kNone,   // the handler does not read a body (nor is any limited)
  kJson,   // one JSON value, refused before the handler when unfit
  kBytes,  // the bytes as sent
};

// Turns a JSON route's body into the value its handler reads; throws
// json::DecodeError (or a JSON library error) when the shape is wrong.
using JsonShape = std::function<std::any(const json::Json&)>;

template <class T>
JsonShape json_shape() {
  return [](const json::Json& j) -> std::any {
    T v{};
    json::Codec<T>::read(j, v);
    return v;
  };
}

struct BodySpec {
  BodyKind kind = BodyKind::kNone;
  std::size_t limit = kDefaultBodyLimit;
  // JSON routes: without a shape any JSON value passes (kept as json::Json).
  JsonShape shape;
};

BodySpec json_body(JsonShape shape = {}, std::size_t limit = kDefaultBodyLimit);
BodySpec bytes_body(std::size_t limit = kDefaultBodyLimit);

// The ":name" segments of a matched path, percent-decoded.
class PathParams {
 public:
  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  // The value; empty for a name the route does not have.
  const std::string& get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;                // as sent, upper-case; HEAD stays HEAD
  std::string target;                // as sent: path, "?" and query
  std::string path;                  // the target before "?", not decoded
  std::optional<std::string> query;  // after the first "?", not decoded
  HeaderList headers;
  PeerAddress peer;
  // Filled by the router.
  PathParams params;
  std::string route_path;  // the route's path with its parameters filled in
  std::string body;        // the bytes of a route that reads its body
  std::any value;          // a JSON route's decoded body
  RequestContext ctx;      // opened by the request gate

  const std::string& param(std::string_view name) const { return params.get(name); }
  // The decoded body of a JSON route registered with json_shape<T>().
  template <class T>
  const T& body_value() const {
    return std::any_cast<const T&>(value);
  }
  // The body of a JSON route registered without a shape.
  const json::Json& json() const { return std::any_cast<const json::Json&>(value); }
};

// The upgraded connection of a WebSocket route (websocket_connection.h, the
// only header that shows Beast).
struct WebSocketConnection;

// A WebSocket upgrade that the route accepted: the server answers 101 with
// `subprotocol` and then hands the connection to `start`, on the event loop.
// When the handshake fails, `start` is never called.
struct WebSocketUpgrade {
  std::string subprotocol;
  std::function<void(std::unique_ptr<WebSocketConnection>)> start;
};

// A WebSocket upgrade accepted only to be closed: the server completes the
// handshake (selecting `subprotocol`, when there is one, since a client that
// offered some fails a handshake that selects none), sends one close frame
// and drops the connection without waiting for the client's.
struct WebSocketRefusal {
  std::optional<std::string> subprotocol;
  std::uint16_t close_code = 0;
  std::string close_reason;  // at most 123 bytes, as a close frame allows
};

// Body bytes read straight into memory of their own, never zero-filled
// first (a download's 1 MiB piece); copies share them.
struct OwnedBytes {
  std::shared_ptr<char[]> data;
  std::size_t size = 0;
  // `n` bytes whose contents the caller writes.
  static OwnedBytes for_overwrite(std::size_t n) {
    return {std::make_shared_for_overwrite<char[]>(n), n};
  }
  std::string_view view() const { return {data.get(), size}; }
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body sent instead of `body` (then empty).
  std::optional<OwnedBytes> bytes;
  bool close = false;  // close the connection after this response
  // When set, the server completes the upgrade instead of sending this
  // answer.
  std::shared_ptr<WebSocketUpgrade> websocket_upgrade;
  // When set and the server's WebSocket upgrade accepts the request, the
  // refusal replaces this answer; otherwise this answer is sent.
  std::optional<WebSocketRefusal> websocket_refusal;
  // Kept by the server until the answer is written or its connection ends:
  // a route that bounds how many large answers exist at once (a turn it
  // took) holds the bound for as long as a slow client takes to read.
  std::shared_ptr<const void> held_until_sent;

  HttpResponse() = default;
  // Every error answer of the API is an ErrorReply; handlers return them
  // directly.
  HttpResponse(const ErrorReply& e);  // NOLINT(google-explicit-constructor)

  static HttpResponse json(unsigned status, const json::Json& body);
  static HttpResponse json(unsigned status, const json::OrderedJson& body);
  // JSON the handler wrote as text itself.
  static HttpResponse json_text(unsigned status, std::string text);
  static HttpResponse empty(unsigned status);
  static HttpResponse text(unsigned status, std::string body);
  std::optional<std::string_view> header(std::string_view name) const;
  // The body as sent: `bytes` when set, else `body`.
  std::string_view body_view() const { return bytes ? bytes->view() : std::string_view(body); }
};

using HandlerFn = std::function<HttpResponse(AppState&, Request&)>;
// A handler has an identity: one handler registered under two paths is the
// same object.
struct Handler {
  std::string name;
  HandlerFn fn;
};
using HandlerRef = std::shared_ptr<const Handler>;
HandlerRef make_handler(std::string name, HandlerFn fn);

// The plain-text refusals of a body reader.
inline constexpr std::string_view kUnsupportedJsonTypeText =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLargeText =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonShapePrefix =
    "Failed to deserialize the JSON body into the target type: ";

// "application/json" or another application type with the suffix "+json",
// parameters allowed, in any letter case.
bool is_json_content_type(std::optional<std::string_view> value);

class Router {
 public:
  struct MethodRoute {
    HttpMethod method;
    RouteAuth auth;
    HandlerRef handler;
    BodySpec body;
  };
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // split at "/"
    std::vector<MethodRoute> methods;   // in registration order
  };

  // The rest of the dispatch: 404, 405, the body refusals or the handler.
  using Next = std::function<HttpResponse()>;
  // Sees every request first, whatever the match; it answers it itself or
  // calls `next` at most once, and sees the answer.
  using Gate = std::function<HttpResponse(AppState&, Request&, const Next& next)>;

  explicit Router(std::shared_ptr<AppState> state);

  // One method handler of a path. A path keeps the place of its first
  // registration; registering a method twice is a programming error.
  Router& add(std::string_view pattern, HttpMethod method, RouteAuth auth, HandlerRef handler,
              BodySpec body = {});
  void set_gate(Gate gate) { gate_ = std::move(gate); }

  const std::vector<Route>& routes() const { return routes_; }
  std::size_t handler_count() const;
  AppState& state() const { return *state_; }
  const std::shared_ptr<AppState>& shared_state() const { return state_; }

  // ---- dispatch, step by step, as the server uses it ----

  struct Match {
    const Route* route = nullptr;        // no path matched
    const MethodRoute* entry = nullptr;  // the path does not serve the method
    PathParams params;
    std::string route_path;
  };
  Match match(std::string_view method, std::string_view raw_path) const;

  enum class BodyRefusal { kNone, kUnsupportedType, kTooLarge };
  // What to do with a body, decided from the header alone: read it (up to
  // `limit`), or answer a refusal without reading it.
  struct BodyPlan {
    bool read = false;
    std::size_t limit = 0;
    BodyRefusal refusal = BodyRefusal::kNone;
  };
  BodyPlan plan_body(const Match& m, const Request& req,
                     std::optional<std::uint64_t> content_length) const;

  // The gate, then 404, 405, the body refusal, the JSON refusals or the
  // handler (a handler's exception is logged and answered 500). May block.
  HttpResponse respond(Request& req, const Match& m, BodyRefusal refusal) const;

  // Every step over a request whose whole body is at hand. A HEAD answer
  // comes back without its body.
  HttpResponse handle(Request& req) const;

 private:
  // Everything respond() does after the gate.
  HttpResponse dispatch(Request& req, const Match& m, BodyRefusal refusal) const;

  std::shared_ptr<AppState> state_;
  std::vector<Route> routes_;
  Gate gate_;
};

// Splits a target into its path and query ("?" and after), both as sent.
void split_target(std::string_view target, std::string& path, std::optional<std::string>& query);

}  // namespace quarlo
