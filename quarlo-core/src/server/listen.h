// Where the daemon listens and how phones on the local network find it: the
// listen address from QUARLO_BIND_HOST (or the older HOST), the daemon port
// from PORT, this computer's LAN address (with a detour under WSL, whose own
// network is a private one phones cannot reach) and the LAN WebSocket URL
// that pairing shows.
//
// Nothing here fails: missing variables, failing helper commands and sockets
// that cannot be opened all fall back to defaults; the only sign of a bad
// listen address is its warning.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/peer.h"

namespace quarlo {

// An IPv4 or IPv6 address; the same value type that names a request's peer.
using IpAddress = PeerAddress;

inline constexpr std::uint16_t kDefaultDaemonPort = 38787;

struct BindHost {
  IpAddress address;
  std::vector<std::string> warnings;
};

// The listen address from the values of QUARLO_BIND_HOST and HOST (nothing
// for unset): the first that is not blank after trimming, else 0.0.0.0.
// "localhost" in any case is 127.0.0.1; one pair of brackets around an IPv6
// address is removed; anything that is not an address listens on 127.0.0.1
// with a warning that names the variable. HOST earns a deprecation warning.
BindHost parse_bind_host(std::optional<std::string_view> quarlo_bind_host,
                         std::optional<std::string_view> host);
// The same from the environment (values that are not UTF-8 count as
// unset), with each warning written as one line to standard error unless
// `log_warnings` is false (the daemon's start has said them already).
IpAddress bind_host_from_env(bool log_warnings = true);

// A port written as the whole text: decimal digits after an optional "+",
// 0 to 65535; nothing for anything else (blanks included).
std::optional<std::uint16_t> parse_port(std::string_view text);
// PORT read with parse_port; 38787 when unset or not a port.
std::uint16_t daemon_port_from_env();

// "a.b.c.d:port", or "[v6]:port".
std::string socket_address_text(const IpAddress& address, std::uint16_t port);

// Four dot-separated decimal numbers (0 to 255, an optional "+"; pieces that
// are not such numbers are ignored) in 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(std::string_view text);
bool is_wsl();
// The output of the address-listing command ("hostname -I" and fallbacks);
// empty when it cannot run or is not UTF-8.
std::string list_ip_addresses();
// The candidate (when private) followed by every private address of the
// listing not already present; "10.0.0.5/24" counts as 10.0.0.5.
std::vector<std::string> pick_lan_address(std::string_view candidate, std::string_view output);
// The WSL step: outside WSL the candidate; under WSL the first listed
// private address outside 172.16.0.0/12 (the WSL machine's own network),
// else the candidate. `listing` runs only under WSL.
std::string choose_lan_address(const std::string& candidate, bool wsl,
                               const std::function<std::string()>& listing);
// This computer's IPv4 address on the local network; "127.0.0.1" when
// nothing better is found. Blocks while helper commands run.
std::string lan_address();
// "ws://<LAN address>:<port>/ws"; port 0 stands for PORT, else 38787.
std::string lan_ws_url(std::uint16_t port = 0);

}  // namespace quarlo
