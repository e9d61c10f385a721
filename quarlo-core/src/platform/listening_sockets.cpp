#include "platform/listening_sockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "lib/fd.h"
#include "lib/files.h"
#include "lib/lines.h"

namespace quarlo {
namespace {

// The kernel's state number of a listening socket (TCP_LISTEN), as the
// text tables write it and as a number.
constexpr std::string_view kListenState = "0A";
constexpr unsigned kTcpListen = 10;

template <class T>
std::optional<T> hex(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The table writes each 32-bit word of the address in host order (little
// endian here) as eight hex digits.
std::optional<std::array<std::uint8_t, 16>> address(std::string_view hex_text, bool v6) {
  if (hex_text.size() != (v6 ? 32u : 8u)) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t first = 0;
  if (!v6) {
    out[10] = out[11] = 0xFF;
    first = 12;
  }
  for (std::size_t word = 0; word * 8 < hex_text.size(); ++word) {
    auto w = hex<std::uint32_t>(hex_text.substr(word * 8, 8));
    if (!w) return std::nullopt;
    for (std::size_t b = 0; b < 4; ++b)
      out[first + word * 4 + b] = static_cast<std::uint8_t>(*w >> (8 * b));
  }
  return out;
}

// The kernel's socket diagnostics (what `ss -ltn` asks): only the
// listening sockets of one family, however many connections the machine
// holds. /proc/net/tcp lists every connection and time-wait entry as text,
// which on a busy machine takes tens of milliseconds to read; an admin
// client checks before every request.
Result<std::vector<ListeningSocket>> diag_listeners(int family) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return fail("sock_diag: " + errno_text(errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail("sock_diag: " + errno_text(errno));
  std::vector<ListeningSocket> out;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("sock_diag: " + errno_text(errno));
    }
    if (got == 0) return fail("sock_diag: the answer ended early");
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return fail("sock_diag: refused");
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      ListeningSocket socket;
      if (family == AF_INET) {
        socket.address[10] = socket.address[11] = 0xFF;
        std::memcpy(socket.address.data() + 12, m->id.idiag_src, 4);
      } else {
        std::memcpy(socket.address.data(), m->id.idiag_src, 16);
      }
      socket.port = ntohs(m->id.idiag_sport);
      socket.uid = m->idiag_uid;
      socket.inode = m->idiag_inode;
      out.push_back(socket);
    }
  }
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool v6) {
  std::vector<ListeningSocket> out;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    auto f = split_blanks(line);
    // sl, local, remote, state, queues, timer, retransmits, uid, ...
    if (f.size() < 8 || f[3] != kListenState) continue;
    auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    auto addr = address(f[1].substr(0, colon), v6);
    auto port = hex<std::uint16_t>(f[1].substr(colon + 1));
    std::optional<uid_t> uid;
    {
      uid_t v{};
      auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), v);
      if (ec == std::errc() && end == f[7].data() + f[7].size()) uid = v;
    }
    if (!addr || !port || !uid) continue;
    std::uint64_t inode = 0;
    if (f.size() > 9) std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    out.push_back(ListeningSocket{*addr, *port, *uid, inode});
  }
  return out;
}

Result<std::vector<ListeningSocket>> diagnosed_listeners(bool v6) {
  return diag_listeners(v6 ? AF_INET6 : AF_INET);
}

Result<std::vector<ListeningSocket>> list_listening_sockets() {
  {
    auto v4 = diag_listeners(AF_INET);
    auto v6 = diag_listeners(AF_INET6);
    if (v4 && v6) {
      v4->insert(v4->end(), v6->begin(), v6->end());
      return v4;
    }
  }
  // No socket diagnostics (an old or trimmed kernel): the text tables.
  std::vector<ListeningSocket> out;
  bool read_any = false;
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto text = read_file(path);
    if (!text || !*text) continue;
    read_any = true;
    auto found = parse_listening_sockets(**text, v6);
    out.insert(out.end(), found.begin(), found.end());
  }
  if (!read_any) return fail("cannot read /proc/net/tcp");
  return out;
}

bool accepts_ipv4_loopback(const ListeningSocket& socket) {
  static constexpr std::array<std::uint8_t, 16> kAny6{};
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  auto any4 = mapped;
  auto loop4 = mapped;
  loop4[12] = 127;
  loop4[15] = 1;
  return socket.address == any4 || socket.address == loop4 || socket.address == kAny6;
}

bool port_held_by_another_user(std::uint16_t port) {
  auto sockets = list_listening_sockets();
  if (!sockets) return false;
  const uid_t me = ::geteuid();
  for (const auto& s : *sockets)
    if (s.port == port && accepts_ipv4_loopback(s) && s.uid != me) return true;
  return false;
}

std::optional<std::string> foreign_listener_refusal(std::uint16_t port) {
  if (!port_held_by_another_user(port)) return std::nullopt;
  return "port " + std::to_string(port) + " is held by another user's program; not sending the admin token";
}

}  // namespace quarlo
