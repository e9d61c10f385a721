// One replayed HTTP request: the frame's request sent to 127.0.0.1 with
// Beast, its answer reported as one `http_res` or, when streaming was chosen,
// as `http_res_start`, `http_res_chunk` pieces and `http_res_end`.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <sys/socket.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "devices/relay_exec_internal.h"
#include "lib/encoding.h"
#include "lib/log.h"
#include "lib/utf8.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice. GCC 12 also takes Asio's own frame allocator for a mismatched one
// where it inlines a coroutine into another; the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

OuterFrame bad_gateway_reply(std::string reqId, std::string_view error) {
  log_err("relay: loopback request failed: " + std::string(error));
  return http_res_json(std::move(reqId), 502,
                       json::Json{{"error", "bad_gateway"},
                                  {"message", "Your computer could not answer this request. "
                                              "Try again."}});
}

namespace relay_detail {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// An answer's head may take this much room, as a request's may at our own
// listener.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bodies up to this length are read in one go into a buffer of their size.
constexpr std::uint64_t kDirectBodyLimit = 16 * 1024 * 1024;
constexpr std::string_view kHeadTimeout = "timed out waiting for the response headers";
constexpr std::string_view kNotBase64 = "body is not base64";
// Idle connections kept per executor, and for how long: well inside the
// listener's own idle time, which may also close them sooner.
constexpr std::size_t kIdleLoopbackMax = 4;
constexpr auto kIdleLoopbackAge = std::chrono::seconds(20);

constexpr std::array<std::string_view, 7> kHopByHop = {
    "te", "trailer", "upgrade", "connection", "keep-alive", "proxy-connection",
    "transfer-encoding"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool visible_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
  });
}

bool token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header the loopback request cannot carry: a name that is not an HTTP
// token, or a value with a control character (tab aside) that could split
// the request. Checked before Beast writes anything.
std::optional<std::string> header_problem(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) { return token_char(static_cast<unsigned char>(c)); }))
      return "invalid HTTP header name";
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) return "invalid HTTP header value for `" + name + "`";
    }
  }
  return std::nullopt;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A followed redirect stays on the same loopback origin and passes the
// target rules again; anything else is a redirect error.
Result<LoopbackUrl, std::string> redirect_target(const LoopbackUrl& from, std::string_view location,
                                                 const std::optional<ExecutorPeer>& peer,
                                                 bool preview) {
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) return fail("redirect error: the location is not a URL");
  const std::string base_text = from.text();  // the view below points into it
  auto base = boost::urls::parse_uri(base_text);
  if (!base) return fail(std::string("redirect error: the request URL does not parse"));
  boost::urls::url dest;
  if (!boost::urls::resolve(*base, *ref, dest)) return fail("redirect error: the location does not resolve");
  const std::uint16_t port = dest.has_port() ? dest.port_number() : 80;
  if (dest.scheme() != "http" || dest.encoded_host() != "127.0.0.1" || port != from.port ||
      dest.has_userinfo())
    return fail("redirect error: a redirect off this computer's own listener");
  std::string path(dest.encoded_path());
  if (path.empty()) path = "/";
  if (dest.has_query()) path += "?" + std::string(dest.encoded_query());
  auto next = loopback_url("http", from.port, path, peer, preview);
  if (!next) return fail("redirect error: a redirect to a refused target (" + next.error().message + ")");
  return std::move(*next);
}

http::verb verb_of(std::string_view method) {
  auto v = http::string_to_verb(method);
  return v == http::verb::unknown ? http::verb::get : v;
}

std::vector<std::pair<std::string, std::string>> fields_of(const http::fields& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : f) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// Exactly application/octet-stream, any letter case: Base64 whatever the
// bytes hold.
bool is_octet_stream(std::optional<std::string_view> content_type) {
  return content_type && ascii_lower(*content_type) == "application/octet-stream";
}

// Whether the answer's body goes out as Base64 whatever bytes it holds: its
// first Content-Type that collect_response_headers keeps says so. Read from
// the head alone, before the body, without copying every field.
bool base64_whatever_it_holds(const http::fields& head) {
  const auto [first, last] = head.equal_range(http::field::content_type);
  for (auto it = first; it != last; ++it)
    if (visible_or_tab(it->value())) return is_octet_stream(it->value());
  return false;
}

// Reads into a buffer take whatever has arrived, up to the buffer's end:
// Asio's own conditions stop each read at 64 KiB, a wait and a call each.
std::size_t whatever_has_arrived(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : kDirectBodyLimit;
}

// The request leaves the in-flight table (unless a later one took its id).
void forget_request(ExecCore& core, const std::string& req_id, std::uint64_t generation) {
  std::lock_guard lock(core.requests_mu);
  auto it = core.requests.find(req_id);
  if (it != core.requests.end() && it->second.generation == generation) core.requests.erase(it);
}

// A kept connection that still looks usable (the listener has neither
// closed it nor sent anything unasked), newest first; older ones go.
std::optional<UniqueFd> take_idle(ExecCore& core) {
  std::vector<ExecCore::IdleLoopback> stale;
  std::optional<UniqueFd> found;
  {
    std::lock_guard lock(core.idle_mu);
    const auto now = Clock::now();
    while (!found && !core.idle_loopback.empty()) {
      auto conn = std::move(core.idle_loopback.back());
      core.idle_loopback.pop_back();
      char byte;
      const bool quiet = now - conn.since < kIdleLoopbackAge &&
                         ::recv(conn.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
                         (errno == EAGAIN || errno == EWOULDBLOCK);
      if (quiet)
        found = std::move(conn.fd);
      else
        stale.push_back(std::move(conn));
    }
  }
  return found;
}

void keep_idle(ExecCore& core, UniqueFd fd) {
  std::optional<ExecCore::IdleLoopback> dropped;
  std::lock_guard lock(core.idle_mu);
  if (core.idle_loopback.size() >= kIdleLoopbackMax) {
    dropped = std::move(core.idle_loopback.front());
    core.idle_loopback.erase(core.idle_loopback.begin());
  }
  core.idle_loopback.push_back({std::move(fd), Clock::now()});
}

// One request in its task. Lives in the task's coroutine frame; everything
// it does runs on the task's strand.
class RequestTask {
 public:
  RequestTask(std::shared_ptr<ExecCore> core, RequestJob& job)
      : core_(std::move(core)), job_(job), signal_(*job.cancel) {
    // Cancelling closes whatever connection is open, on this strand, so
    // the wait in progress ends at once.
    signal_.set_action([this] {
      if (stream_) stream_->close();
    });
  }
  ~RequestTask() { signal_.set_action({}); }
  RequestTask(const RequestTask&) = delete;
  RequestTask& operator=(const RequestTask&) = delete;

  asio::awaitable<void> run();

 private:
  struct Step {
    bool ok = false;
    bool cancelled = false;
    std::string error;
    bool timed_out = false;
  };

  asio::awaitable<bool> send(OuterFrame frame) {
    // The id is free again once the peer can see the answer's last frame:
    // a peer that reuses it at once must not be told it is a duplicate.
    if (!std::holds_alternative<HttpResStart>(frame) && !std::holds_alternative<HttpResChunk>(frame))
      forget_request(*core_, job_.req.reqId, job_.generation);
    return queue_frame(*core_, signal_, std::move(frame));
  }
  asio::awaitable<Step> open(LoopbackUrl url, http::verb verb, std::optional<std::string> body,
                             Clock::time_point deadline);
  // A buffered answer read in full leaves its connection for the next
  // request when the answer allows it.
  void keep_connection(bool answer_allows) {
    if (!keep_alive_ || !answer_allows || buffer_.size() != 0 || signal_.fired() || !stream_) return;
    boost::system::error_code ec;
    auto sock = stream_->release_socket();
    stream_.reset();
    const int fd = sock.release(ec);
    if (!ec) keep_idle(*core_, UniqueFd(fd));
  }
  asio::awaitable<void> buffered(const LoopbackUrl& url, http::verb verb,
                                 std::optional<std::string> body, Clock::time_point start);
  asio::awaitable<void> streamed(const LoopbackUrl& url, http::verb verb,
                                 std::optional<std::string> body, Clock::time_point start);
  Step cancelled_or(const boost::system::error_code& ec) const {
    if (signal_.fired()) return Step{false, true, {}};
    return Step{false, false, ec.message(), ec == beast::error::timeout};
  }

  std::shared_ptr<ExecCore> core_;
  RequestJob& job_;
  TaskSignal& signal_;
  HeaderPairs headers_;
  // Buffered requests to the daemon itself use keep-alive connections.
  bool keep_alive_ = false;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::empty_body>> head_;
};

asio::awaitable<RequestTask::Step> RequestTask::open(LoopbackUrl url, http::verb verb,
                                                     std::optional<std::string> body,
                                                     Clock::time_point deadline) {
  for (int redirects = 0;; ++redirects) {
    http::request<http::string_body> req{verb, url.target(), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(url.port));
    for (const auto& [name, value] : headers_) {
      if (name == "host")
        req.set(http::field::host, value);
      else
        req.insert(name, value);
    }
    // Otherwise one request per connection: streamed and preview answers
    // hold theirs to the end.
    if (!keep_alive_) req.set(http::field::connection, "close");
    if (body) {
      req.body() = *body;
      req.prepare_payload();
    }
    // Only a request that may safely go twice takes a kept connection: one
    // the listener closed meanwhile fails before any answer, and the
    // request goes again on a fresh one.
    const bool repeatable = !body && (verb == http::verb::get || verb == http::verb::head ||
                                      verb == http::verb::options);
    for (bool reuse = keep_alive_ && repeatable && redirects == 0;; reuse = false) {
      if (stream_) stream_->close();
      stream_.reset();
      buffer_.clear();
      head_.emplace();
      head_->header_limit(kHeaderLimit);
      if (verb == http::verb::head) head_->skip(true);
      std::optional<UniqueFd> kept;
      if (reuse) kept = take_idle(*core_);
      if (kept) {
        tcp::socket sock(signal_.strand());
        boost::system::error_code aec;
        sock.assign(tcp::v4(), kept->get(), aec);
        if (aec) continue;
        (void)kept->release();
        stream_.emplace(std::move(sock));
        stream_->expires_at(deadline);
      } else {
        stream_.emplace(signal_.strand());
        stream_->expires_at(deadline);
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), url.port);
        auto [cec] = co_await stream_->async_connect(endpoint, tuple_awaitable);
        if (cec || signal_.fired()) co_return cancelled_or(cec);
      }
      auto [wec, wn] = co_await http::async_write(*stream_, req, tuple_awaitable);
      if (kept && wec && !signal_.fired()) continue;
      if (wec || signal_.fired()) co_return cancelled_or(wec);
      auto [rec, rn] = co_await http::async_read_header(*stream_, buffer_, *head_, tuple_awaitable);
      const bool closed_unused = buffer_.size() == 0 && (rec == http::error::end_of_stream ||
                                                         rec == asio::error::connection_reset ||
                                                         rec == asio::error::eof);
      if (kept && closed_unused && !signal_.fired()) continue;
      if (rec || signal_.fired()) co_return cancelled_or(rec);
      break;
    }
    // Interim answers (100 Continue to a phone's Expect) come before the
    // real one.
    while (head_->get().result_int() / 100 == 1 && head_->get().result_int() != 101) {
      head_.emplace();
      head_->header_limit(kHeaderLimit);
      if (verb == http::verb::head) head_->skip(true);
      auto [iec, in] = co_await http::async_read_header(*stream_, buffer_, *head_, tuple_awaitable);
      if (iec || signal_.fired()) co_return cancelled_or(iec);
    }

    const unsigned status = head_->get().result_int();
    const auto location = head_->get()[http::field::location];
    if (!job_.client->follow_redirects || !is_redirect(status) || location.empty())
      co_return Step{true, false, {}};
    if (redirects == kMaxRedirects) co_return Step{false, false, "redirect error: too many redirects"};
    auto next = redirect_target(url, location, core_->peer, job_.preview);
    if (!next) co_return Step{false, false, next.error()};
    url = std::move(*next);
    // See Other, and a POST moved for good or for now, continue as GET.
    if (status == 303 || ((status == 301 || status == 302) && verb == http::verb::post)) {
      if (verb != http::verb::head) verb = http::verb::get;
      body.reset();
    }
  }
}

asio::awaitable<void> RequestTask::buffered(const LoopbackUrl& url, http::verb verb,
                                            std::optional<std::string> body,
                                            Clock::time_point start) {
  const auto deadline = start + job_.client->total_timeout;
  Step step = co_await open(url, verb, std::move(body), deadline);
  if (step.cancelled) co_return;
  if (!step.ok) {
    OuterFrame failed = bad_gateway_reply(job_.req.reqId, step.error);
    co_await send(std::move(failed));
    co_return;
  }
  http::response_parser<http::string_body> parser(std::move(*head_));
  parser.body_limit(boost::none);
  // A body of known, modest length (a download's chunk) is read straight
  // into its place, as much at a time as has arrived; the parser would take
  // it in pieces of 64 KiB, each a wait of its own. Bytes that go out as
  // Base64 whatever they hold need no zero-filled string first.
  std::optional<std::string> whole;
  std::unique_ptr<char[]> octets;
  std::size_t octets_size = 0;
  if (!parser.is_done() && !parser.chunked() && parser.content_length() &&
      *parser.content_length() <= kDirectBodyLimit) {
    const auto size = static_cast<std::size_t>(*parser.content_length());
    char* into = nullptr;
    if (base64_whatever_it_holds(parser.get().base())) {
      octets.reset(new char[size]);
      octets_size = size;
      into = octets.get();
    } else {
      whole.emplace(size, '\0');
      into = whole->data();
    }
    const std::size_t have = asio::buffer_copy(asio::buffer(into, size), buffer_.data());
    buffer_.consume(have);
    stream_->expires_at(deadline);
    auto rest = asio::buffer(into + have, size - have);
    auto [ec, n] = co_await asio::async_read(*stream_, rest, whatever_has_arrived, tuple_awaitable);
    if (signal_.fired()) co_return;
    if (ec) {
      OuterFrame failed = bad_gateway_reply(job_.req.reqId, ec.message());
      co_await send(std::move(failed));
      co_return;
    }
  } else if (!parser.is_done()) {
    stream_->expires_at(deadline);
    auto [ec, n] = co_await http::async_read(*stream_, buffer_, parser, tuple_awaitable);
    if (signal_.fired()) co_return;
    // An answer whose body breaks off is a failure: reporting its status
    // and headers with an empty body would pass a cut download as whole.
    if (ec) {
      OuterFrame failed = bad_gateway_reply(job_.req.reqId, ec.message());
      co_await send(std::move(failed));
      co_return;
    }
  }
  auto& msg = parser.get();
  keep_connection(!msg.need_eof());
  if (whole) msg.body() = std::move(*whole);
  auto headers = collect_response_headers(fields_of(msg.base()));
  HttpRes res;
  res.reqId = job_.req.reqId;
  res.status = static_cast<std::uint16_t>(msg.result_int());
  for (auto& [name, values] : headers) {
    if (values.size() == 1) {
      res.headers[name] = values.front();
    } else if (name == "set-cookie") {
      res.headers[name] = values;
    } else {
      std::string joined;
      for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
      res.headers[name] = joined;
    }
  }
  if (octets) {
    res.body = base64_encode(octets.get(), octets_size);
    res.isBase64 = true;
  } else {
    std::optional<std::string_view> content_type;
    if (auto it = headers.find("content-type"); it != headers.end()) content_type = it->second.front();
    std::tie(res.body, res.isBase64) = answer_body(content_type, std::move(msg.body()));
  }
  co_await send(std::move(res));
}

asio::awaitable<void> RequestTask::streamed(const LoopbackUrl& url, http::verb verb,
                                            std::optional<std::string> body,
                                            Clock::time_point start) {
  Step step = co_await open(url, verb, std::move(body), start + job_.client->head_timeout);
  if (step.cancelled) co_return;
  if (!step.ok) {
    OuterFrame failed =
        bad_gateway_reply(job_.req.reqId, step.timed_out ? kHeadTimeout : step.error);
    co_await send(std::move(failed));
    co_return;
  }
  HttpResStart head;
  head.reqId = job_.req.reqId;
  head.status = static_cast<std::uint16_t>(head_->get().result_int());
  head.headers = collect_response_headers(fields_of(head_->get().base()));
  if (!co_await send(std::move(head))) co_return;

  // Each piece is filled from what belongs together (the rest of a chunk
  // that is on its way, body bytes already read) and sent when full or when
  // the next bytes have yet to come, so a slow event stream is forwarded as
  // it arrives.
  http::response_parser<http::buffer_body> parser(std::move(*head_));
  parser.body_limit(boost::none);
  std::uint64_t chunk_left = 0;
  auto on_chunk = [&chunk_left](std::uint64_t size, std::string_view, boost::system::error_code&) {
    chunk_left = size;
  };
  parser.on_chunk_header(on_chunk);
  // Beast reads only as much as the buffer has room for (at least 512
  // bytes): left at the size the head needed, a MiB took two thousand reads.
  buffer_.reserve(kChunkBytes);
  std::string piece(kChunkBytes, '\0');
  std::size_t filled = 0;
  std::uint64_t seq = 0;
  bool broke_off = false;
  stream_->expires_at(start + job_.client->streamed_total);
  while (!parser.is_done()) {
    auto& b = parser.get().body();
    b.data = piece.data() + filled;
    b.size = piece.size() - filled;
    b.more = true;
    auto [ec, n] = co_await http::async_read_some(*stream_, buffer_, parser, tuple_awaitable);
    if (signal_.fired()) co_return;
    const std::size_t now = piece.size() - parser.get().body().size;
    const std::size_t got = now - filled;
    filled = now;
    chunk_left -= std::min<std::uint64_t>(chunk_left, got);
    if (ec && ec != http::error::need_buffer) {
      broke_off = true;
      break;
    }
    // More body is at hand when the current chunk is not over yet, or, in a
    // body without chunks, when bytes were read past this piece.
    const bool more_at_hand = parser.chunked() ? chunk_left > 0 : buffer_.size() > 0;
    if (filled == piece.size() || (filled > 0 && !more_at_hand && !parser.is_done())) {
      HttpResChunk chunk{job_.req.reqId, seq++, base64_encode(piece.data(), filled)};
      filled = 0;
      if (!co_await send(std::move(chunk))) co_return;
    }
  }
  if (filled > 0) {
    HttpResChunk chunk{job_.req.reqId, seq++, base64_encode(piece.data(), filled)};
    if (!co_await send(std::move(chunk))) co_return;
  }
  HttpResEnd end{job_.req.reqId, std::nullopt};
  if (broke_off) end.error = "upstream_error";
  co_await send(std::move(end));
}

asio::awaitable<void> RequestTask::run() {
  const HttpReq& req = job_.req;
  auto url = loopback_url("http", job_.port, req.url, core_->peer, job_.preview);
  if (!url) {
    OuterFrame refused = http_res_error(req.reqId, url.error().status, url.error().message);
    co_await send(std::move(refused));
    co_return;
  }
  const http::verb verb = verb_of(replay_method(req.method));
  headers_ = job_.preview ? rewrite_preview_headers(core_->peer, req.headers, "https")
                          : rewrite_relay_headers(core_->peer, req.headers, "https");
  std::optional<std::string> body;
  if (req.body && req.isBase64) {
    auto bytes = base64_decode(*req.body);
    if (!bytes) {
      OuterFrame refused = http_res_error(req.reqId, 400, kNotBase64);
      co_await send(std::move(refused));
      co_return;
    }
    body = to_string(*bytes);
  } else if (req.body) {
    body = *req.body;
  }
  if (auto problem = header_problem(headers_)) {
    OuterFrame failed = bad_gateway_reply(req.reqId, *problem);
    co_await send(std::move(failed));
    co_return;
  }
  keep_alive_ = !job_.streaming && !job_.preview;
  const auto start = Clock::now();
  if (job_.streaming)
    co_await streamed(*url, verb, std::move(body), start);
  else
    co_await buffered(*url, verb, std::move(body), start);
}

}  // namespace

std::map<std::string, std::vector<std::string>> collect_response_headers(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [raw_name, value] : fields) {
    std::string name = ascii_lower(raw_name);
    if (std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end()) continue;
    if (!visible_or_tab(value)) continue;
    out[name].push_back(value);
  }
  return out;
}

std::pair<std::string, bool> answer_body(std::optional<std::string_view> content_type,
                                         std::string bytes) {
  if (!is_octet_stream(content_type) && is_valid_utf8(bytes)) return {std::move(bytes), false};
  return {base64_encode(bytes), true};
}

std::string replay_method(std::string_view method) {
  std::string upper;
  if (auto points = utf8_code_points(method)) {
    for (char32_t cp : *points)
      append_utf8(upper, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  } else {
    upper = std::string(method);
    for (auto& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view m : {"OPTIONS", "POST", "PUT", "DELETE", "HEAD", "PATCH"})
    if (upper == m) return upper;
  return "GET";
}

asio::awaitable<void> run_loopback_request(std::shared_ptr<ExecCore> core, RequestJob job) {
  try {
    RequestTask task(core, job);
    co_await task.run();
  } catch (const std::exception& e) {
    // A bug, not a phone's doing: the phone gets no answer, the daemon goes on.
    log_err(std::string("relay: a request task failed: ") + e.what());
  }
  forget_request(*core, job.req.reqId, job.generation);
}

}  // namespace relay_detail
}  // namespace quarlo
