#include "platform/listening_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "lib/numbers.h"
#include "lib/utf8.h"
#include "platform/listening_sockets.h"

namespace quarlo {
namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (s.size() > 16) return std::nullopt;
  return parse_hex_u64(s);
}

// Kernel tables write plain digits, never a sign.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) return std::nullopt;
  return parse_unsigned<std::uint64_t>(s);
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
    if (i < line.size() && line[i] == '\n') break;
  }
  return out;
}

// A small file of /proc read whole (they report a size of 0).
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit = 1 << 22) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The numeric entries of /proc.
std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> pids;
  Dir proc(::opendir("/proc"));
  if (!proc) return pids;
  while (dirent* e = ::readdir(proc.get())) {
    if (auto n = parse_decimal(e->d_name); n && *n > 0 && *n <= UINT32_MAX)
      pids.push_back(static_cast<std::uint32_t>(*n));
  }
  return pids;
}

// Maps the wanted socket inodes to the pids of our own processes that hold
// them; stops as soon as every one is found.
std::unordered_map<std::uint64_t, std::uint32_t> inode_owners(
    std::unordered_set<std::uint64_t> wanted) {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  if (wanted.empty()) return owners;
  const uid_t me = ::geteuid();
  for (std::uint32_t pid : all_pids()) {
    const std::string base = "/proc/" + std::to_string(pid);
    // Only our own processes' descriptors can be read; skip the rest early.
    struct stat st{};
    if (::stat(base.c_str(), &st) != 0 || (st.st_uid != me && me != 0)) continue;
    Dir fds(::opendir((base + "/fd").c_str()));
    if (!fds) continue;
    const int dfd = ::dirfd(fds.get());
    while (dirent* e = ::readdir(fds.get())) {
      if (e->d_name[0] == '.') continue;
      char link[64];
      const ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
      if (n <= 9) continue;
      const std::string_view text(link, static_cast<std::size_t>(n));
      if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
      auto inode = parse_decimal(text.substr(8, text.size() - 9));
      if (!inode || !wanted.contains(*inode)) continue;
      owners.emplace(*inode, pid);
      wanted.erase(*inode);
      if (wanted.empty()) return owners;
    }
  }
  return owners;
}

}  // namespace

std::optional<PortSocket> parse_proc_net_tcp_line(std::string_view line, bool v6) {
  const auto f = fields_of(line);
  if (f.size() < 10 || f[3] != kListenState) return std::nullopt;
  const std::string_view local = f[1];
  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = local.substr(0, colon);
  auto port = parse_hex(local.substr(colon + 1));
  auto uid = parse_decimal(f[7]);
  auto inode = parse_decimal(f[9]);
  if (!port || *port > 65535 || !uid || *uid > UINT32_MAX || !inode) return std::nullopt;
  PortSocket s;
  s.v6 = v6;
  s.port = static_cast<std::uint16_t>(*port);
  s.uid = static_cast<std::uint32_t>(*uid);
  s.inode = *inode;
  const std::size_t words = v6 ? 4 : 1;
  if (addr.size() != words * 8) return std::nullopt;
  for (std::size_t w = 0; w < words; ++w) {
    auto word = parse_hex(addr.substr(w * 8, 8));
    if (!word) return std::nullopt;
    // The kernel prints each 32-bit word as it sits in memory, read in the
    // machine's own byte order; copying it back gives the address bytes.
    const std::uint32_t host_word = static_cast<std::uint32_t>(*word);
    std::memcpy(s.address.data() + w * 4, &host_word, 4);
  }
  return s;
}

std::vector<PortSocket> list_port_sockets() {
  std::vector<PortSocket> out;
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    // The kernel's diagnostics list the listeners alone; the table holds
    // every connection and time-wait entry of the machine as text.
    if (auto found = diagnosed_listeners(v6)) {
      for (const ListeningSocket& l : *found) {
        PortSocket s;
        s.v6 = v6;
        // An IPv4 address is held in its mapped form there.
        std::memcpy(s.address.data(), l.address.data() + (v6 ? 0 : 12), v6 ? 16 : 4);
        s.port = l.port;
        s.uid = static_cast<std::uint32_t>(l.uid);
        s.inode = l.inode;
        out.push_back(s);
      }
      continue;
    }
    auto text = read_proc_file(path, 1u << 26);
    if (!text) continue;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      if (auto s = parse_proc_net_tcp_line(std::string_view(*text).substr(start, end - start), v6))
        out.push_back(*s);
      start = end + 1;
    }
  }
  std::unordered_set<std::uint64_t> wanted;
  for (const auto& s : out)
    if (s.inode != 0) wanted.insert(s.inode);
  const auto owners = inode_owners(std::move(wanted));
  std::unordered_map<std::uint32_t, std::optional<std::string>> commands;
  for (auto& s : out) {
    auto it = owners.find(s.inode);
    if (it == owners.end()) continue;
    s.pid = it->second;
    auto [c, fresh] = commands.try_emplace(it->second);
    if (fresh) c->second = process_command_name(it->second);
    s.command = c->second;
  }
  return out;
}

std::optional<std::uint32_t> parent_from_stat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto f = fields_of(stat.substr(close + 1));
  // After the name: state, then the parent pid (field 4 of the line).
  if (f.size() < 2) return std::nullopt;
  auto ppid = parse_decimal(f[1]);
  if (!ppid || *ppid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*ppid);
}

std::optional<std::string> process_command_name(std::uint32_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/comm", 4096);
  if (!text) return std::nullopt;
  if (text->ends_with('\n')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return utf8_lossy(*text);
}

ProcessTable read_process_table() {
  ProcessTable t;
  for (std::uint32_t pid : all_pids()) {
    auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) continue;  // ended while we looked
    auto ppid = parent_from_stat(*stat);
    if (!ppid) continue;
    t.parents[pid] = *ppid;
    // The name stands in the stat line between the first "(" and the last
    // ")", as /proc/<pid>/comm has it; one file per process is enough.
    const std::size_t open = stat->find('(');
    const std::size_t close = stat->rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open + 1)
      t.names[pid] = utf8_lossy(std::string_view(*stat).substr(open + 1, close - open - 1));
  }
  return t;
}

}  // namespace quarlo
