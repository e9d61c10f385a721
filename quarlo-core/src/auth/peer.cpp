#include "auth/peer.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/digest.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool usable_as_text(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// The first `bits` bits of `a` equal those of `prefix`.
template <std::size_t N>
bool in_net(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& prefix,
            int bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i, bits -= 8) {
    auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

constexpr V6 kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr V6 kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The machine itself, narrowly: a mapped address does not count, since only
// a direct loopback connection is trusted to name another client.
bool is_narrow_loopback(const PeerAddress& peer) {
  return peer.is_v6() ? peer.bytes() == kV6Loopback : peer.bytes()[0] == 127;
}

}  // namespace

const std::string& relay_marker() {
  // A function-local static is made exactly once even when the first calls race.
  static const std::string marker = random_hex(16);
  return marker;
}

PeerAddress PeerAddress::v4(const std::array<std::uint8_t, 4>& bytes) {
  PeerAddress p;
  std::memcpy(p.bytes_.data(), bytes.data(), bytes.size());
  return p;
}

PeerAddress PeerAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  PeerAddress p;
  p.v6_ = true;
  p.bytes_ = bytes;
  return p;
}

std::optional<PeerAddress> PeerAddress::parse(std::string_view text) {
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    if (text.substr(0, pct).find(':') == std::string_view::npos) return std::nullopt;
    text = text.substr(0, pct);
  }
  const std::string s(text);
  V6 buf{};
  if (::inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return v4({buf[0], buf[1], buf[2], buf[3]});
  if (::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> PeerAddress::v4_or_mapped() const {
  if (!v6_) return V4{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (!in_net<16>(bytes_, kMappedPrefix, 96)) return std::nullopt;
  return V4{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string PeerAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<std::string_view> HeaderList::first(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (ascii_iequal(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

std::optional<std::string_view> find_header(std::string_view name, const RequestHeaders& headers) {
  return headers.first(name);
}

std::optional<std::string_view> header_text(std::string_view name, const RequestHeaders& headers) {
  auto v = headers.first(name);
  if (!v || !usable_as_text(*v)) return std::nullopt;
  return v;
}

bool is_admin_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  return path == "/admin" || path.starts_with("/admin/");
}

bool is_loopback_peer(const PeerAddress& peer) {
  if (auto a = peer.v4_or_mapped()) return (*a)[0] == 127;
  return peer.bytes() == kV6Loopback;
}

bool has_forwarding_header(const RequestHeaders& headers) {
  for (auto name : {"x-forwarded-for", "cf-connecting-ip", "forwarded"})
    if (find_header(name, headers)) return true;
  return false;
}

bool is_websocket_upgrade(const RequestHeaders& headers) {
  auto v = header_text("upgrade", headers);
  return v && ascii_iequal(trim_space(*v), "websocket");
}

bool is_direct_local_request(const PeerAddress& peer, const RequestHeaders& headers) {
  return is_loopback_peer(peer) && !has_forwarding_header(headers) &&
         !find_header("x-quarlo-channel", headers);
}

bool is_private_network_peer(const PeerAddress& peer, const RequestHeaders& headers) {
  if (has_forwarding_header(headers)) return false;
  if (auto a = peer.v4_or_mapped()) {
    return in_net<4>(*a, {10, 0, 0, 0}, 8) || in_net<4>(*a, {127, 0, 0, 0}, 8) ||
           in_net<4>(*a, {169, 254, 0, 0}, 16) || in_net<4>(*a, {172, 16, 0, 0}, 12) ||
           in_net<4>(*a, {192, 168, 0, 0}, 16);
  }
  const V6& b = peer.bytes();
  return b == kV6Loopback || in_net<16>(b, V6{0xfc}, 7) || in_net<16>(b, V6{0xfe, 0x80}, 10);
}

std::optional<std::string> relay_peer_from_header(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // Constant time, so response timing never reveals how much of a guessed
  // marker was right.
  const bool marked = constant_time_equal(value.substr(0, space), relay_marker());
  auto rest = trim_space(value.substr(space + 1));
  if (!marked || rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string client_address(const PeerAddress& peer, const RequestHeaders& headers) {
  if (is_narrow_loopback(peer)) {
    if (auto v = header_text("x-quarlo-peer", headers))
      if (auto relayed = relay_peer_from_header(*v)) return *relayed;
    if (auto v = header_text("cf-connecting-ip", headers)) {
      auto t = trim_space(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return peer.to_string();
}

}  // namespace quarlo
