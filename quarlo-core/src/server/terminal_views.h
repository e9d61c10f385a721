// The table of terminal views the daemon's state holds: which connection
// watches which session. The session socket fills it; whoever counts
// watching phones reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quarlo {

// Which phones are watching which session, by connection number; the
// attention notifier counts the entries with a device for keep-awake.
struct TerminalView {
  std::optional<std::string> device_id;
  std::string session_id;
};

class TerminalViews {
 public:
  void put(std::uint64_t connection, TerminalView view);
  // True when the removed entry had a device (the notifier should look
  // again).
  bool remove(std::uint64_t connection);
  // Entries with a device: phones watching a session now.
  std::size_t watching_devices() const;
  std::optional<TerminalView> find(std::uint64_t connection) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, TerminalView> views_;
};

}  // namespace quarlo
