// The TCP sockets that listen on this computer, with the user that owns
// each: what `lsof -iTCP -sTCP:LISTEN` tells on macOS. Linux asks the
// kernel's socket diagnostics for the listening sockets, else reads its
// tables, /proc/net/tcp and /proc/net/tcp6; nothing is run.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quarlo {

struct ListeningSocket {
  // The local address as 16 bytes: an IPv4 address as its IPv4-mapped IPv6
  // form (::ffff:a.b.c.d), so one comparison serves both tables.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  uid_t uid = 0;
  // The socket's inode (0 when unknown): how its owning process is found.
  std::uint64_t inode = 0;
  bool operator==(const ListeningSocket&) const = default;
};

// The listening entries of one table's text (`v6` for tcp6); lines that do
// not parse are skipped.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool v6);

// The listening sockets of one family as the kernel's socket diagnostics
// give them, without the text tables' fallback.
Result<std::vector<ListeningSocket>> diagnosed_listeners(bool v6);

// Both families; fails only when neither the diagnostics nor a table can
// be read.
Result<std::vector<ListeningSocket>> list_listening_sockets();

// Whether a socket listening on this address takes connections made to
// 127.0.0.1: 127.0.0.1 itself, 0.0.0.0, and the IPv6 wildcard (dual-stack).
bool accepts_ipv4_loopback(const ListeningSocket& socket);

// Whether a program of another user listens where a connection to
// 127.0.0.1 at `port` would land: a client checks this before it sends the
// admin token there. False when the tables cannot be read (nothing to check
// against).
bool port_held_by_another_user(std::uint16_t port);

// The admin clients' refusal when port_held_by_another_user: one line
// naming the port; nothing when the port is ours or nobody's.
std::optional<std::string> foreign_listener_refusal(std::uint16_t port);

}  // namespace quarlo
