// The preview proxy's text work: authorising a request head (the token from
// the query or the cookie), the values both exchanges share, and the
// rewriting of the head that goes upstream. The connections themselves are
// in preview_proxy_conn.cpp.
#include "preview/preview_proxy.h"

#include <vector>

#include "devices/relay_target.h"
#include "lib/files.h"
#include "lib/numbers.h"
#include "lib/utf8.h"
#include "preview/preview_rewrite.h"
#include "preview/preview_state.h"
#include "preview/preview_upstream.h"

namespace quarlo {
namespace {

std::vector<std::string_view> split_crlf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

std::string join_crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

bool is_continuation(std::string_view line) {
  return line.starts_with(' ') || line.starts_with('\t');
}

// The trimmed name of a header line; nothing for a line without ":".
std::optional<std::string_view> line_name(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return trim_space(line.substr(0, colon));
}

bool named(std::string_view line, std::string_view name) {
  if (is_continuation(line)) return false;
  auto n = line_name(line);
  return n && eq_ignore_ascii_case(*n, name);
}

// The block's lines without those `drop` selects and the continuation
// lines after them (the first line is never a continuation); the index in
// the result where the first dropped line stood, if any.
template <class Drop>
std::pair<std::vector<std::string>, std::optional<std::size_t>> drop_headers(
    std::string_view block, Drop drop) {
  std::vector<std::string> kept;
  std::optional<std::size_t> first_gap;
  bool dropping = false;
  const auto lines = split_crlf(block);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (dropping && i > 0 && is_continuation(line)) continue;
    dropping = false;
    if (drop(line)) {
      dropping = true;
      if (!first_gap) first_gap = kept.size();
      continue;
    }
    kept.emplace_back(line);
  }
  return {std::move(kept), first_gap};
}

// The lines of a head after its request line, split at LF, one trailing CR
// dropped, empty lines skipped.
template <class F>
void for_each_header_line(std::string_view head, F each) {
  std::size_t start = head.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t lf = head.find('\n', start);
    std::string_view line =
        head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && !each(line)) return;
    start = lf;
  }
}

// The first "pv=" piece of the request's Cookie headers.
std::optional<std::string> cookie_token(std::string_view head) {
  std::optional<std::string> token;
  for_each_header_line(head, [&](std::string_view line) {
    std::string lower(line.substr(0, 7));
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower != "cookie:") return true;
    std::string_view value = line.substr(7);
    std::size_t start = 0;
    for (;;) {
      const std::size_t semi = value.find(';', start);
      const std::string_view piece = trim_space(
          value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (piece.starts_with("pv=")) {
        token = std::string(piece.substr(3));
        return false;
      }
      if (semi == std::string_view::npos) return true;
      start = semi + 1;
    }
  });
  return token;
}

}  // namespace

std::string error_response(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

Result<PreviewRequest, Refusal> authorise_preview_request(const PreviewState& state,
                                                          std::string head) {
  const Refusal unauthorized{error_response(kUnauthorizedStatus, kUnauthorizedBody)};
  const std::size_t line_end = head.find("\r\n");
  const std::string_view first_line =
      std::string_view(head).substr(0, line_end == std::string::npos ? head.size() : line_end);
  // The request line at single spaces: method, target, version.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t space = first_line.find(' ', start);
    pieces.push_back(first_line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // An empty target is no target either: nothing could be forwarded. Nor is
  // one holding a NUL, which the development server would read cut short.
  if (pieces.size() < 2 || pieces[1].empty() || path_holds_nul(pieces[1]))
    return fail(unauthorized);
  const std::string_view method = pieces[0];
  const std::string_view target = pieces[1];
  const std::string_view version = pieces.size() > 2 ? pieces[2] : std::string_view("HTTP/1.1");

  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  std::optional<std::string> token;
  std::vector<std::string_view> kept;
  if (question != std::string_view::npos) {
    const std::string_view query = target.substr(question + 1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t amp = query.find('&', start);
      const std::string_view piece =
          query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (!piece.empty()) {
        const std::size_t eq = piece.find('=');
        if (piece.substr(0, eq) == "pt") {
          token = std::string(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        } else {
          kept.push_back(piece);
        }
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  PreviewRequest req;
  req.token_from_query = token.has_value();
  if (!token) token = cookie_token(head);
  if (!token || !state.valid_grant(*token)) return fail(unauthorized);

  req.token = std::move(*token);
  req.method = std::string(method);
  req.target = std::string(path);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    req.target += i == 0 ? "?" : "&";
    req.target += kept[i];
  }
  req.request_line = req.method + " " + req.target + " " + std::string(version);
  req.is_get = eq_ignore_ascii_case(method, "GET");
  req.headers = line_end == std::string::npos ? std::string() : head.substr(line_end + 2);
  req.head = std::move(head);
  return req;
}

bool forwarded_https(std::string_view header_block, bool trusted) {
  if (!trusted) return false;
  for (std::string_view line : split_crlf(header_block)) {
    if (!named(line, "x-forwarded-proto")) continue;
    if (eq_ignore_ascii_case(trim_space(line.substr(line.find(':') + 1)), "https")) return true;
  }
  return false;
}

std::optional<std::string> public_origin(std::string_view header_block, bool https, bool trusted) {
  const auto lines = split_crlf(header_block);
  std::optional<std::string> host;
  if (trusted) {
    for (std::string_view line : lines) {
      if (!named(line, "x-forwarded-host")) continue;
      host = forwarded_host(line.substr(line.find(':') + 1));
      break;
    }
  }
  if (!host) {
    for (std::string_view line : lines) {
      if (!is_host_header_line(line)) continue;
      const std::string_view value = trim_space(line.substr(line.find(':') + 1));
      if (!value.empty()) host = std::string(value);
      break;
    }
  }
  if (!host) return std::nullopt;
  return std::string(https ? "https" : "http") + "://" + *host;
}

std::optional<std::string> grant_rewrite_host(const PreviewState& state, std::string_view token) {
  auto grant = state.valid_grant(token);
  if (!grant) return std::nullopt;
  return grant->rewrite_host ? grant->rewrite_host : grant->learned_host;
}

bool wants_close(std::string_view head) {
  const std::string_view first = head.substr(0, head.find('\n'));
  if (first.find("HTTP/1.0") != std::string_view::npos) return true;
  for (const std::string& value : header_values(head, "connection")) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      const std::string_view token = trim_space(std::string_view(value).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (eq_ignore_ascii_case(token, "close")) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

std::pair<bool, std::uint64_t> request_body_bufferable(std::string_view head) {
  if (!header_values(head, "transfer-encoding").empty() || !header_values(head, "expect").empty() ||
      !header_values(head, "upgrade").empty())
    return {false, 0};
  const auto lengths = header_values(head, "content-length");
  if (lengths.empty()) return {true, 0};
  if (lengths.size() > 1) return {false, 0};
  auto n = parse_unsigned<std::uint64_t>(lengths.front());
  if (!n || *n > kMaxBufferedRequestBody) return {false, 0};
  return {true, *n};
}

std::string rewrite_request_origins(std::string_view header_block,
                                    const std::optional<std::string>& public_origin,
                                    std::uint16_t port) {
  if (!public_origin) return std::string(header_block);
  std::string_view origin = *public_origin;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  const std::string upstream = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> lines;
  for (std::string_view line : split_crlf(header_block))
    lines.push_back(rewrite_request_origin_line(line, origin, upstream));
  return join_crlf(lines);
}

std::string rewrite_host_header(std::string_view header_block, std::uint16_t port, bool identity) {
  auto [lines, gap] = drop_headers(header_block, [](std::string_view l) { return is_host_header_line(l); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(gap.value_or(0)), host);
  if (!identity) return join_crlf(lines);
  auto [without, ignored] = drop_headers(join_crlf(lines), [](std::string_view l) {
    return named(l, "accept-encoding");
  });
  without.insert(without.begin(), "Accept-Encoding: identity");
  return join_crlf(without);
}

std::string force_connection_close(std::string_view header_block) {
  for (std::string_view line : split_crlf(header_block))
    if (named(line, "upgrade")) return std::string(header_block);
  auto [lines, ignored] = drop_headers(header_block, [](std::string_view l) {
    return named(l, "connection") || named(l, "keep-alive") || named(l, "proxy-connection");
  });
  lines.insert(lines.begin(), "Connection: close");
  return join_crlf(lines);
}

std::string cookie_redirect(const PreviewRequest& request, bool https, bool keep_open) {
  std::string out = "HTTP/1.1 302 Found\r\nLocation: ";
  out += request.target;
  out += "\r\n";
  out += preview_cookie_line(request.token, https);
  out += "Content-Length: 0\r\n";
  if (!keep_open) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

bool is_loopback_peer(const std::optional<PeerAddress>& peer) {
  if (!peer) return false;
  if (auto v4 = peer->v4_or_mapped()) return (*v4)[0] == 127;
  static const PeerAddress kV6Loopback = *PeerAddress::parse("::1");
  return *peer == kV6Loopback;
}

}  // namespace quarlo
