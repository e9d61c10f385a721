// The preview proxy's buffered exchange, for requests whose body is small
// enough to hold (at most kMaxBufferedRequestBody bytes, no chunking, no
// Expect, no Upgrade): the body is read whole, so the request can be sent
// again. The client's own Connection header goes upstream, one idle upstream
// connection is kept per client connection for the page's next request, a
// reused connection that fails is retried on a new one, and a development
// server that turns out to speak only HTTPS gets a TLS bridge (probed once
// per request). Informational answers pass through before the final one;
// an answer that redirects a request to the very address it came in on is
// asked again with a plain "Host: 127.0.0.1".
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/utf8.h"
#include "preview/preview_proxy_internal.h"
#include "preview/preview_state.h"

// The coroutines here keep values that need destruction out of co_await
// expressions (named locals instead): GCC 12 destroys some such temporaries
// twice. GCC 12 also takes Asio's own frame allocator for a mismatched one
// where it inlines a coroutine into another; the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo {

using namespace preview_net;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyReadSize = 8192;

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A development server that speaks only HTTPS tells a plain HTTP client so
// in the body of a 400.
bool hints_at_tls(std::string_view head, std::string_view after_head) {
  if (response_status(head) != 400) return false;
  const std::string text = ascii_lowered(utf8_lossy(after_head));
  return text.find("https server") != std::string::npos ||
         text.find("plain http request was sent to https") != std::string::npos;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One request sent on one upstream connection and the answer head read.
struct Attempt {
  tcp::socket upstream;
  std::optional<std::string> head;
  std::string received;  // the bytes after the head
};

asio::awaitable<Attempt> attempt(tcp::socket upstream, std::string bytes) {
  Attempt a{std::move(upstream), std::nullopt, {}};
  if (co_await write_all_to(a.upstream, bytes)) a.head = co_await read_http_head(a.upstream, a.received);
  co_return a;
}

}  // namespace

asio::awaitable<bool> buffered_exchange(PreviewConnection& conn, PreviewState& state,
                                        const PreviewRequest& request,
                                        const ExchangeValues& values,
                                        std::uint64_t content_length) {
  // 1. The body, read whole; a client that ends before it gets no answer.
  while (conn.buffer.size() < content_length) {
    const std::size_t old = conn.buffer.size();
    conn.buffer.resize(old + kBodyReadSize);
    auto [ec, n] = co_await read_some(conn.client, conn.buffer.data() + old, kBodyReadSize);
    conn.buffer.resize(old + n);
    if (ec || n == 0) co_return false;
  }
  const std::string body = conn.buffer.substr(0, static_cast<std::size_t>(content_length));
  conn.buffer.erase(0, static_cast<std::size_t>(content_length));

  // 2, 3. The client's own Connection header goes upstream as sent; only a
  // retry-safe request to the same port may reuse the kept connection.
  const std::string head = upstream_head(request, values, false);
  const bool is_head = is_head_method(request.method);
  const bool retry_safe = is_retry_safe_method(request.method);
  const bool may_hold = values.rewrites() && !is_head;
  if (conn.kept_upstream && (!retry_safe || conn.kept_upstream->first != values.port)) {
    close_connection(conn.kept_upstream->second);
    conn.kept_upstream.reset();
  }

  // 4-6. Attempts.
  bool retry_used = false;
  std::optional<Attempt> got;
  for (;;) {
    bool reused = false;
    const bool via_bridge = state.tls_bridge_port(values.port).has_value();
    std::optional<tcp::socket> upstream;
    if (conn.kept_upstream) {
      upstream.emplace(std::move(conn.kept_upstream->second));
      conn.kept_upstream.reset();
      reused = true;
    } else {
      auto opened = co_await open_upstream(state, values.port, may_hold);
      if (!opened) {
        const std::string answer = error_response(kUnreachableStatus, kUnreachableBody);
        co_await write_all_to(conn.client, answer);
        co_return false;
      }
      upstream.emplace(std::move(*opened));
    }
    std::string bytes = head + body;
    Attempt a = co_await attempt(std::move(*upstream), std::move(bytes));
    if (!a.head) {
      close_connection(a.upstream);
      if (reused) continue;  // the server closed its idle end; this costs no retry
      // A bridge takes connections even when its server has gone (or speaks
      // plain HTTP again): a request that fails through it forgets it, so
      // the port is probed afresh.
      if (via_bridge) state.forget_tls_port(values.port);
      if (!retry_safe || retry_used) co_return false;
      retry_used = true;
      const bool bridged = co_await enable_upstream_tls(state, values.port);
      if (bridged) continue;
      co_return false;
    }
    if (retry_safe && !retry_used && hints_at_tls(*a.head, a.received)) {
      retry_used = true;
      const bool bridged = co_await enable_upstream_tls(state, values.port);
      if (bridged) {
        close_connection(a.upstream);
        continue;
      }
    }
    got.emplace(std::move(a));
    break;
  }
  tcp::socket upstream = std::move(got->upstream);
  std::string answer = std::move(*got->head);
  std::string received = std::move(got->received);
  got.reset();

  // 7, 8. Upgrades are relayed; other informational answers pass through
  // before the next head of the same stream.
  for (;;) {
    const std::uint16_t status = response_status(answer);
    if (status == 101) {
      std::string out = answer + received;
      if (co_await write_all_to(conn.client, out)) {
        out.clear();
        co_await relay_both_ways(conn.client, upstream);
      }
      close_connection(upstream);
      co_return false;
    }
    if (status < 100 || status > 199) break;
    if (!co_await write_all_to(conn.client, answer)) {
      close_connection(upstream);
      co_return false;
    }
    auto next = co_await read_http_head(upstream, received);
    if (!next) {
      close_connection(upstream);
      co_return false;
    }
    answer = std::move(*next);
  }

  // 9. A redirect to the very address the request came in on is asked once
  // more with the Host a development server may take as its own.
  const std::uint16_t status = response_status(answer);
  if (retry_safe && body.empty() && status >= 300 && status <= 399 && values.public_origin &&
      is_self_redirect(answer, request.request_line, values.rewrite_host, *values.public_origin)) {
    const std::string port_host = "\r\nHost: 127.0.0.1:" + std::to_string(values.port) + "\r\n";
    const std::string plain_head = replace_all(head, port_host, "\r\nHost: 127.0.0.1\r\n");
    if (plain_head != head) {
      auto opened = co_await open_upstream(state, values.port, may_hold);
      if (opened) {
        std::string bytes = plain_head;
        Attempt again = co_await attempt(std::move(*opened), std::move(bytes));
        if (again.head && response_status(*again.head) >= 200) {
          close_connection(upstream);
          upstream = std::move(again.upstream);
          answer = std::move(*again.head);
          received = std::move(again.received);
        } else {
          close_connection(again.upstream);
        }
      }
    }
  }

  // 10. The answer, rewritten or passed on by its framing.
  std::string out = rewrite_response_head(answer, values.set_cookie, request.token, values.https,
                                          values.rewrite_host, values.public_origin);
  if ((values.origin_pair || values.learn) && !is_head) {
    if (auto plan = body_rewrite_plan(answer, values.origin_pair, values.learn)) {
      ResponseBody held = co_await read_response_body(answer, std::move(received), upstream);
      if (held.complete) {
        const RewrittenAnswer rewritten =
            rewrite_response_answer(*plan, std::move(held.bytes), out, values.public_origin,
                                    values.https, state, request.token, other_loop(state));
        co_await write_all_to(conn.client, rewritten.head, rewritten.body, rewritten.rest);
        close_connection(upstream);
        co_return false;
      }
      received = std::move(held.bytes);
    }
  }
  if (!co_await write_all_to(conn.client, out)) {
    close_connection(upstream);
    co_return false;
  }
  const BodyFraming framing = response_body_framing(answer, is_head);
  const ForwardOutcome outcome =
      co_await forward_response_body(conn.client, upstream, std::move(received), framing);

  // 11. Which connections stay.
  const bool close_client = framing.kind == BodyFraming::Kind::kUntilClose ||
                            outcome == ForwardOutcome::kFailed || wants_close(request.head) ||
                            wants_close(answer);
  if (outcome == ForwardOutcome::kReusable && !close_client) {
    conn.kept_upstream.emplace(values.port, std::move(upstream));
  } else {
    close_connection(upstream);
  }
  co_return !close_client;
}

}  // namespace quarlo
