// Port discovery for web previews: GET /preview/ports lists the TCP ports
// on which processes of this computer listen on a loopback or wildcard
// address, each with its process, the process's current folder, what the
// port answers to one HTTP request (a page with its title, JSON, something
// else), and, when the request names a session, whether the port belongs to
// it (served by the session's process tree, printed in its output, or
// served from one of its folders). Entries are scored so the likeliest
// preview target comes first.
//
// One listing and one batch of probes (at most kMaxProbedPorts, each
// bounded by kProbeDeadline) serve every request for kSnapshotMaxAge: the
// snapshot cache is one process-wide lock held through a whole refresh, so
// concurrent requests queue behind one refresh and then share its result.
// The cache keeps the unfiltered rows; exclusions, the session's facts and
// the caller's folder limits are applied per request. The handler runs on
// the blocking pool; the probes run on an event loop of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/peer.h"
#include "lib/clock.h"
#include "server/router.h"

namespace quarlo {

class AppState;
struct SessionPortScan;

inline constexpr std::size_t kMaxProbedPorts = 128;
inline constexpr std::chrono::milliseconds kProbeDeadline{700};
inline constexpr std::size_t kProbeReadLimit = 16384;
inline constexpr std::chrono::seconds kSnapshotMaxAge{2};
inline constexpr std::size_t kMaxTitleChars = 120;

enum class ListenAddressKind { kIpv4Loopback, kIpv6Loopback, kIpv4Any, kIpv6Any };
enum class PageKind { kHtml, kJson, kOther };
std::string_view page_kind_name(PageKind kind);

// One listening TCP port as the system reports it.
struct ListeningPort {
  std::optional<std::string> command;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> uid;
  std::uint16_t port = 0;
  bool loopback_only = true;  // every address it listens on is a loopback one
  bool ipv4 = false;          // it listens on 127.x.x.x or the IPv4 wildcard
  bool operator==(const ListeningPort&) const = default;
};

// One (command, pid, uid, port, kind) record before records are merged by
// port.
struct PortRecord {
  std::optional<std::string> command;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> uid;
  std::uint16_t port = 0;
  ListenAddressKind kind = ListenAddressKind::kIpv4Loopback;
};

struct ProbeResult {
  std::optional<std::string> title;
  bool responded = false;
  PageKind kind = PageKind::kOther;
  bool operator==(const ProbeResult&) const = default;
};

struct PortRow {
  ListeningPort port;
  ProbeResult probe;
};

struct PortSnapshot {
  std::vector<PortRow> rows;  // ascending by port, one per port
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  std::unordered_map<std::uint32_t, std::string> names;
  std::unordered_map<std::uint32_t, std::string> cwds;  // for the pids of rows
};

// The query of GET /preview/ports.
struct PortsQuery {
  std::optional<std::string> session;
};

// One element of the answer.
struct PortEntry {
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> process;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  PageKind kind = PageKind::kOther;
  bool ownedBySession = false;
  bool printedBySession = false;
  bool inSessionFolder = false;
  std::uint32_t score = 0;
  bool operator==(const PortEntry&) const = default;
};

// 127.0.0.0/8, ::1, 0.0.0.0, ::; an IPv4-mapped IPv6 address takes the kind
// of its IPv4 address. Nothing for every other address.
std::optional<ListenAddressKind> classify_listen_address(const PeerAddress& address);

// Records merged by port and ordered by port: the first present command,
// pid and uid win; a wildcard address clears loopback_only; an IPv4 address
// sets ipv4.
std::vector<ListeningPort> merge_port_records(const std::vector<PortRecord>& records);

// The listening ports with the process table and the current folders of
// their processes. Blocking.
PortSnapshot list_listening_ports();

// What one probe's bytes tell (nothing answered when they do not begin with
// "HTTP/").
ProbeResult read_probe_answer(std::string_view bytes);
// Probes the ports (IPv4 first, IPv6 only when IPv4 did not answer, IPv6
// alone for rows without IPv4), all at once; blocking, on an event loop of
// its own.
std::vector<ProbeResult> probe_http_ports(const std::vector<std::pair<std::uint16_t, bool>>& ports);

// Whether folder F lies in one of the folders (trailing "/" of each ignored;
// "/" alone matches nothing; F compared as it is).
bool folder_in(std::string_view folder, const std::vector<std::string>& folders);
// Whether the process is the session's child or descends from it (at most
// 64 steps up the parent table).
bool owned_by_session(const std::unordered_map<std::uint32_t, std::uint32_t>& parents,
                      std::optional<std::uint32_t> child_pid, std::optional<std::uint32_t> pid);

// Everything a request adds to the snapshot.
struct PortListingContext {
  std::vector<std::uint16_t> excluded;
  std::uint32_t own_pid = 0;
  std::uint32_t own_uid = 0;
  // The session's facts (none without a session).
  const SessionPortScan* scan = nullptr;
  // Folders the caller may see; nothing hides nothing.
  std::optional<std::vector<std::string>> visible_folders;
};
// The entries in answer order.
std::vector<PortEntry> port_entries(const PortSnapshot& snapshot, const PortListingContext& ctx);
// {"ports": [...]}, each entry with sorted keys and nulls for absent values.
std::string port_entries_json(const std::vector<PortEntry>& entries);

// The cached snapshot, or a fresh one when it is older than
// kSnapshotMaxAge by the daemon's clock (the steady clock when empty); the
// time kept is read after the refresh's last probe.
PortSnapshot port_snapshot(const MonotonicClock& clock);
// Empties the snapshot cache (for tests), and counts refreshes since.
void reset_port_snapshot_cache();
std::size_t port_snapshot_refreshes();

// GET /preview/ports.
HttpResponse list_preview_ports(AppState& state, Request& req);

}  // namespace quarlo
