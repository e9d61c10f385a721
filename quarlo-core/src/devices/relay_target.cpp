#include "devices/relay_target.h"

#include <algorithm>
#include <array>

#include "auth/peer.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";
constexpr std::size_t kMaxForwardedHost = 260;

// Framing, handshake and our own markers: the loopback client writes the
// first two itself, and a phone must never name its own peer or channel.
constexpr std::array<std::string_view, 10> kAlwaysDropped = {
    "host",          "connection",          "upgrade",
    "content-length", "transfer-encoding",   "sec-websocket-key",
    "sec-websocket-version", "sec-websocket-extensions", "x-quarlo-peer",
    "x-quarlo-channel"};
// On the end-to-end channel the phone's own idea of who it is counts for
// nothing: the executor states the peer itself.
constexpr std::array<std::string_view, 6> kForwardingDropped = {
    "x-forwarded-for", "x-forwarded-proto", "x-forwarded-host",
    "forwarded",       "x-real-ip",         "cf-connecting-ip"};

bool listed(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// ---- the WHATWG steps that matter once the authority is fixed ----

bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// http and ws are special schemes: their queries also escape "'".
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}

void percent_encode(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool single_dot(std::string_view seg) { return seg == "." || ascii_iequals(seg, "%2e"); }
bool double_dot(std::string_view seg) {
  return seg == ".." || ascii_iequals(seg, ".%2e") || ascii_iequals(seg, "%2e.") ||
         ascii_iequals(seg, "%2e%2e");
}

struct ParsedPath {
  std::string path;
  std::optional<std::string> query;
};

// The path, query and fragment states of the URL parser over a text that
// begins with "/" and holds no backslash.
ParsedPath parse_path(std::string_view input) {
  // Leading and trailing C0 controls and spaces go (only trailing ones can
  // occur after the authority), then every tab and line break.
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::vector<std::string> segments;
  std::string buffer;
  ParsedPath out;
  std::size_t i = 1;  // the path start state takes the leading "/"
  for (;; ++i) {
    const bool end = i >= text.size();
    const char c = end ? '\0' : text[i];
    if (end || c == '/' || c == '?' || c == '#') {
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (c != '/') segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (c != '/') segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
      if (end || c != '/') break;
      continue;
    }
    percent_encode(buffer, static_cast<unsigned char>(c), in_path_set);
  }
  for (const auto& seg : segments) out.path += "/" + seg;
  if (i < text.size() && text[i] == '?') {
    std::string query;
    for (++i; i < text.size() && text[i] != '#'; ++i)
      percent_encode(query, static_cast<unsigned char>(text[i]), in_special_query_set);
    out.query = std::move(query);
  }
  // The fragment is never sent.
  return out;
}

LoopbackRefusal refusal(std::string_view message, std::uint16_t status) {
  return LoopbackRefusal{std::string(message), status, 1008};
}

}  // namespace

std::string LoopbackUrl::target() const { return query ? path + "?" + *query : path; }

std::string LoopbackUrl::text() const {
  std::string out = scheme + "://" + std::string(kLoopbackHost);
  if (port != 80) out += ":" + std::to_string(port);
  return out + target();
}

Result<LoopbackUrl, LoopbackRefusal> loopback_url(std::string_view scheme, std::uint16_t port,
                                                  std::string_view path,
                                                  const std::optional<ExecutorPeer>& peer,
                                                  bool preview) {
  if (path.empty() || path.front() != '/' || path.starts_with("//") ||
      path.find('\\') != std::string_view::npos)
    return fail(refusal(kBadUrl, 400));
  // With the host and port written by us, the parser has nothing left that
  // could fail or move the request elsewhere: only the path is parsed.
  ParsedPath parsed = parse_path(path);
  const std::string lowered = ascii_lower(parsed.path);
  if (!preview && (lowered == "/admin" || lowered.starts_with("/admin/")))
    return fail(refusal(kAdminLoopbackOnly, 403));
  // The relay tunnel's executor may open /e2e: that is how a channel
  // starts. Inside a channel it would only nest another one.
  if (peer && lowered == "/e2e") return fail(refusal(kNestedE2e, 400));
  return LoopbackUrl{std::string(scheme), port, std::move(parsed.path), std::move(parsed.query)};
}

HeaderPairs rewrite_relay_headers(const std::optional<ExecutorPeer>& peer,
                                  const FrameHeaders& phone_headers,
                                  std::string_view forwarded_proto) {
  HeaderPairs out;
  bool kept_for = false;
  bool kept_proto = false;
  if (phone_headers.is_object()) {
    for (auto it = phone_headers.begin(); it != phone_headers.end(); ++it) {
      if (!it.value().is_string()) continue;
      std::string name = ascii_lower(it.key());
      if (listed(kAlwaysDropped, name)) continue;
      if (peer && listed(kForwardingDropped, name)) continue;
      kept_for = kept_for || name == "x-forwarded-for";
      kept_proto = kept_proto || name == "x-forwarded-proto";
      out.emplace_back(std::move(name), it.value().get<std::string>());
    }
  }
  if (!peer) {
    if (!kept_for) out.emplace_back("x-forwarded-for", std::string(kLoopbackHost));
    if (!kept_proto) out.emplace_back("x-forwarded-proto", std::string(forwarded_proto));
    out.emplace_back("x-quarlo-channel", "relay");
    return out;
  }
  if (peer->remote_peer) {
    out.emplace_back("x-forwarded-for", peer->client_key);
    out.emplace_back("cf-connecting-ip", peer->client_key);
    out.emplace_back("x-forwarded-proto", std::string(forwarded_proto));
  }
  out.emplace_back("x-quarlo-peer", relay_marker() + " " + peer->client_key);
  out.emplace_back("x-quarlo-channel", "e2e");
  return out;
}

HeaderPairs rewrite_preview_headers(const std::optional<ExecutorPeer>& peer,
                                    const FrameHeaders& phone_headers,
                                    std::string_view forwarded_proto) {
  HeaderPairs out = rewrite_relay_headers(peer, phone_headers, forwarded_proto);
  auto first = std::find_if(out.begin(), out.end(),
                            [](const auto& h) { return h.first == "x-forwarded-host"; });
  if (first != out.end()) {
    if (auto host = forwarded_host(first->second)) out.emplace_back("host", std::move(*host));
  }
  return out;
}

std::optional<std::string> forwarded_host(std::string_view value) {
  std::string_view host = trim_space(value.substr(0, value.find(',')));
  if (host.empty() || host.size() > kMaxForwardedHost) return std::nullopt;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  return std::string(host);
}

}  // namespace quarlo
