#include "server/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/numbers.h"
#include "lib/spawn.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::string_view kBindHostVar = "QUARLO_BIND_HOST";
constexpr std::string_view kHostVar = "HOST";

// Helper commands of the address discovery answer at once on a healthy
// machine; this only keeps a hung one from hanging its caller.
constexpr std::chrono::seconds kHelperDeadline{5};

constexpr const char* kCandidateCommand =
    "/usr/sbin/ipconfig getifaddr en0 2>/dev/null || /usr/sbin/ipconfig getifaddr en1 2>/dev/null "
    "|| hostname -I 2>/dev/null | awk '{print $1}'";
constexpr const char* kListingCommand =
    "hostname -I 2>/dev/null || /sbin/ifconfig 2>/dev/null | awk '/inet /{print $2}' || ip -4 -o "
    "addr show 2>/dev/null | awk '{print $4}'";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An address as the standard text forms write it; no zone, no port.
std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  return IpAddress::parse(text);
}

std::vector<int> ipv4_numbers(std::string_view text) {
  std::vector<int> nums;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (auto n = parse_unsigned<std::uint8_t>(piece)) nums.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return nums;
}

bool in_wsl_network(std::string_view text) {
  auto n = ipv4_numbers(text);
  return n.size() == 4 && n[0] == 172 && n[1] >= 16 && n[1] <= 31;
}

// Standard output of `sh -c <command>` as UTF-8 text; empty when it cannot
// run or is not UTF-8.
std::string shell_output(const char* command) {
  SpawnOptions opts;
  opts.argv = {"sh", "-c", command};
  opts.stdin_fd = kDevNull;
  opts.stderr_fd = kDevNull;
  auto r = run_capture(std::move(opts), kHelperDeadline);
  if (!r || r->timed_out || !is_valid_utf8(r->out)) return {};
  return std::move(r->out);
}

// The local address the kernel would use towards a documentation address:
// connecting a UDP socket sends nothing.
std::optional<std::string> routed_local_address() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in doc{};
  doc.sin_family = AF_INET;
  doc.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &doc.sin_addr);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&doc), sizeof doc);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  char buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> utf8_env(std::string_view name) {
  auto v = env_get(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

BindHost parse_bind_host(std::optional<std::string_view> quarlo_bind_host,
                         std::optional<std::string_view> host) {
  BindHost out{*IpAddress::parse("0.0.0.0"), {}};
  std::string_view var;
  std::string_view text;
  auto bind_trimmed = quarlo_bind_host ? trim_space(*quarlo_bind_host) : std::string_view();
  auto host_trimmed = host ? trim_space(*host) : std::string_view();
  if (!bind_trimmed.empty()) {
    var = kBindHostVar;
    text = bind_trimmed;
  } else if (!host_trimmed.empty()) {
    var = kHostVar;
    text = host_trimmed;
    out.warnings.push_back(std::string(kHostVar) +
                           " is deprecated for choosing the listen address; use " +
                           std::string(kBindHostVar) + " instead");
  } else {
    return out;
  }

  if (ascii_iequal(text, "localhost")) {
    out.address = *IpAddress::parse("127.0.0.1");
    return out;
  }
  std::string_view inner = text;
  if (inner.size() > 1 && inner.front() == '[' && inner.back() == ']')
    inner = inner.substr(1, inner.size() - 2);
  if (auto ip = parse_ip(inner)) {
    out.address = *ip;
    return out;
  }
  out.address = *IpAddress::parse("127.0.0.1");
  out.warnings.push_back(
      std::string(var) + "=" + std::string(text) +
      " is not an IP address (use e.g. 127.0.0.1, or unset it for all interfaces); listening on "
      "this computer only (127.0.0.1) — phones on your network cannot connect until " +
      std::string(var) + " is fixed or unset");
  return out;
}

IpAddress bind_host_from_env(bool log_warnings) {
  auto bind = utf8_env(kBindHostVar);
  auto host = utf8_env(kHostVar);
  auto parsed = parse_bind_host(bind ? std::optional<std::string_view>(*bind) : std::nullopt,
                                host ? std::optional<std::string_view>(*host) : std::nullopt);
  if (log_warnings)
    for (const auto& w : parsed.warnings) log_err(w);
  return parsed.address;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  return parse_unsigned<std::uint16_t>(text);
}

std::uint16_t daemon_port_from_env() {
  auto v = env_get("PORT");
  if (!v) return kDefaultDaemonPort;
  return parse_port(*v).value_or(kDefaultDaemonPort);
}

std::string socket_address_text(const IpAddress& address, std::uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

bool is_private_ipv4(std::string_view text) {
  auto n = ipv4_numbers(text);
  if (n.size() != 4) return false;
  return n[0] == 10 || (n[0] == 172 && n[1] >= 16 && n[1] <= 31) || (n[0] == 192 && n[1] == 168);
}

bool is_wsl() {
  if (::access("/proc/sys/fs/binfmt_misc/WSLInterop", F_OK) == 0) return true;
  auto fd = UniqueFd(::open("/proc/version", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    text.append(buf, static_cast<std::size_t>(k));
  }
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text.find("microsoft") != std::string::npos;
}

std::string list_ip_addresses() { return shell_output(kListingCommand); }

std::vector<std::string> pick_lan_address(std::string_view candidate, std::string_view output) {
  std::vector<std::string> list;
  if (is_private_ipv4(candidate)) list.emplace_back(candidate);
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    std::size_t j = i;
    while (j < output.size() && !std::isspace(static_cast<unsigned char>(output[j]))) ++j;
    if (j > i) {
      auto piece = output.substr(i, j - i);
      if (auto slash = piece.find('/'); slash != std::string_view::npos) piece = piece.substr(0, slash);
      if (is_private_ipv4(piece) && std::find(list.begin(), list.end(), piece) == list.end())
        list.emplace_back(piece);
    }
    i = j;
  }
  return list;
}

std::string choose_lan_address(const std::string& candidate, bool wsl,
                               const std::function<std::string()>& listing) {
  if (!wsl) return candidate;
  for (const auto& a : pick_lan_address(candidate, listing()))
    if (!in_wsl_network(a)) return a;
  return candidate;
}

std::string lan_address() {
  std::string candidate;
  if (auto local = routed_local_address(); local && is_private_ipv4(*local)) {
    candidate = *local;
  } else {
    auto out = std::string(trim_space(shell_output(kCandidateCommand)));
    candidate = is_private_ipv4(out) ? out : "127.0.0.1";
  }
  return choose_lan_address(candidate, is_wsl(), list_ip_addresses);
}

std::string lan_ws_url(std::uint16_t port) {
  if (port == 0) port = daemon_port_from_env();
  return "ws://" + lan_address() + ":" + std::to_string(port) + "/ws";
}

}  // namespace quarlo
