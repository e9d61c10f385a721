// The listening TCP sockets of this computer with the processes that own
// them, and the process table, for the web preview's port listing. macOS
// asks lsof (its field output) and proc_pidinfo; Linux reads /proc:
// - /proc/net/tcp and /proc/net/tcp6, rows in state 0A (listening): the
//   local address (hex, each 32-bit word in host byte order), the port, the
//   owner's uid and the socket's inode;
// - an inode belongs to the process whose /proc/<pid>/fd holds a link
//   "socket:[<inode>]"; those links can be read only for this user's own
//   processes, so sockets of other users keep no pid (as lsof without root
//   shows nothing of them either);
// - a process's name is /proc/<pid>/comm, its parent field 4 of
//   /proc/<pid>/stat (read after the last ")", since the name may hold
//   anything), its current folder the link /proc/<pid>/cwd.
// A process that ends while it is read is skipped. Nothing here fails: what
// cannot be read is left out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarlo {

struct PortSocket {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 uses the first four, network order
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  // Filled by list_port_sockets when the owner is one of ours.
  std::optional<std::uint32_t> pid;
  std::optional<std::string> command;
  bool operator==(const PortSocket&) const = default;
};

// One row of /proc/net/tcp (v6 false) or /proc/net/tcp6 (true); nothing for
// the header line, a row that does not parse, or a socket that does not
// listen.
std::optional<PortSocket> parse_proc_net_tcp_line(std::string_view line, bool v6);

// Every listening socket with its owner's pid and command where they can be
// read, in the order the kernel lists them (IPv4 first).
std::vector<PortSocket> list_port_sockets();

struct ProcessTable {
  std::unordered_map<std::uint32_t, std::uint32_t> parents;  // pid -> parent pid
  std::unordered_map<std::uint32_t, std::string> names;      // pid -> name
};
// Every process of the computer that can be read.
ProcessTable read_process_table();

// The parent pid from the text of /proc/<pid>/stat.
std::optional<std::uint32_t> parent_from_stat(std::string_view stat);

// The process's name (/proc/<pid>/comm without its line end).
std::optional<std::string> process_command_name(std::uint32_t pid);

}  // namespace quarlo
