// Who is asking: small, pure tests over a request's direct peer address and
// headers. Requests come from the local machine (the command line, the
// desktop, a local tunnel client), from the local network, or are replayed by
// this process's relay executor on behalf of a phone elsewhere; these tests
// tell them apart and pick the text that identifies a client to the failure
// limiters.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlo {

// Requests that arrive through the cloud relay or an end-to-end channel are
// replayed against the daemon's own listener, each naming the remote client
// in `x-quarlo-peer` behind this process's relay marker; only the daemon
// knows the marker, so a header carrying it proves the request came from
// this process.
// 16 random bytes as 32 lowercase hex characters, made on the first call and
// the same for the rest of the process. Never logged: anyone who saw it could
// name any client to the failure limiters.
const std::string& relay_marker();

// The IP address of a connection's TCP peer (the port plays no part).
class PeerAddress {
 public:
  static PeerAddress v4(const std::array<std::uint8_t, 4>& bytes);
  static PeerAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // Dotted decimal or IPv6 text; an IPv6 zone ("%eth0") is ignored. Nothing
  // for anything else (ports and brackets included).
  static std::optional<PeerAddress> parse(std::string_view text);

  bool is_v6() const { return v6_; }
  // The address bytes: all 16 for IPv6, the first 4 for IPv4.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // The IPv4 address, also when carried in an IPv4-mapped IPv6 address
  // (::ffff:a.b.c.d).
  std::optional<std::array<std::uint8_t, 4>> v4_or_mapped() const;
  // Dotted decimal for IPv4, the usual compressed form for IPv6 (a mapped
  // address stays "::ffff:a.b.c.d"); no port.
  std::string to_string() const;

  bool operator==(const PeerAddress&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

// A request's headers as the server holds them. Names compare without regard
// to case; when a name occurs more than once, the first value counts.
class RequestHeaders {
 public:
  virtual ~RequestHeaders() = default;
  virtual std::optional<std::string_view> first(std::string_view name) const = 0;
};

// Headers kept in a list: for requests built in memory and for tests.
class HeaderList final : public RequestHeaders {
 public:
  HeaderList() = default;
  HeaderList(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}
  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  std::optional<std::string_view> first(std::string_view name) const override;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Every byte visible ASCII, space to tilde (no tab, no control).
bool is_visible_ascii(std::string_view text);

// The first value of that name, whatever its bytes.
std::optional<std::string_view> find_header(std::string_view name, const RequestHeaders& headers);
// The same, but only when the value is usable as text: every byte visible
// ASCII (space to tilde) or a tab. Any other value counts as absent.
std::optional<std::string_view> header_text(std::string_view name, const RequestHeaders& headers);

// "/admin" or anything under "/admin/", judged on the part before the first
// "?". "/administrator" is not.
bool is_admin_path(std::string_view path);

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool is_loopback_peer(const PeerAddress& peer);

// `x-forwarded-for`, `cf-connecting-ip` or `forwarded` present, whatever its
// value.
bool has_forwarding_header(const RequestHeaders& headers);

// `upgrade: websocket` (as text, trimmed, any ASCII letter case).
bool is_websocket_upgrade(const RequestHeaders& headers);

// This computer itself, directly: a loopback peer with no forwarding header
// and no `x-quarlo-channel` header (whatever its value). Forwarded or channel
// traffic reaches the loopback listener on behalf of someone elsewhere: the
// end-to-end channel's replays carry the channel header, tunnels carry
// forwarding headers.
bool is_direct_local_request(const PeerAddress& peer, const RequestHeaders& headers);

// A direct peer on a private or link-local network (IPv4 10/8, 127/8,
// 169.254/16, 172.16/12, 192.168/16, also mapped; IPv6 ::1, fc00::/7,
// fe80::/10), and only when no forwarding header is present.
bool is_private_network_peer(const PeerAddress& peer, const RequestHeaders& headers);

// The relayed client named by an `x-quarlo-peer` value: the value must begin
// with this process's relay marker (compared in constant time) and a space,
// and the rest, trimmed, must not be empty.
std::optional<std::string> relay_peer_from_header(std::string_view value);

// The text that identifies the client to the failure limiters. Forwarded
// names are believed only from the machine itself (127.0.0.0/8 or exactly
// ::1; not a mapped address): first this process's relay marker in
// `x-quarlo-peer`, then a non-empty `cf-connecting-ip` from a local tunnel
// client. `x-forwarded-for` never names a client. Otherwise the peer address.
std::string client_address(const PeerAddress& peer, const RequestHeaders& headers);

}  // namespace quarlo
