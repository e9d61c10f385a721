// Ending every session of the user without a daemon, for the uninstall: each
// host socket of each usable run directory is ended through its own socket,
// in parallel batches, and what the hosts leave behind is removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo {

struct EndAllReport {
  // Run directories and run.json, in the order removed.
  std::vector<std::string> removed;
  // Hosts ended through their socket.
  std::uint64_t ended = 0;
  // Nothing ends a host by force; still reported and logged.
  std::uint64_t forced = 0;
  // Host sockets left unresolved: a host that did not end, or a socket that
  // failed a test (not a session key, another user's, another session's).
  std::uint64_t left = 0;
};

// At most this many hosts are ended at once.
inline constexpr std::size_t kEndAllBatch = 32;

// Blocks until every host has been dealt with; writes the "uninstall" host
// event unless there is no home folder at all.
EndAllReport end_all_sessions();

}  // namespace quarlo
