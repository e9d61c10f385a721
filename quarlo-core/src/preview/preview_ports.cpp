#include "preview/preview_ports.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "auth/device_store.h"
#include "lib/json_record.h"
#include "lib/regex.h"
#include "lib/session_id.h"
#include "lib/utf8.h"
#include "live/hub.h"
#include "platform/listening_ports.h"
#include "platform/proc_info.h"
#include "preview/preview_state.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/query.h"
#include "server/route_helpers.h"
#include "session_backend/native.h"
#include "session_backend/session_routes.h"

namespace quarlo {
namespace {

using json::Json;

// Ports of well-known services: listed only when they answer HTTP.
constexpr std::uint16_t kServicePorts[] = {
    21,   22,   23,   25,   53,   110,  111,  135,  139,  143,   389,   445,   465,   587,  631,  993,
    995,  1433, 1521, 1883, 2049, 2181, 3306, 3389, 4369, 5222,  5353,  5432,  5433,  5672, 5900, 6379,
    6380, 7000, 7001, 8883, 9042, 9092, 9093, 11211, 25672, 26379, 27017, 27018, 27019, 33060};

bool is_service_port(std::uint16_t port) {
  return std::find(std::begin(kServicePorts), std::end(kServicePorts), port) != std::end(kServicePorts);
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool eq_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowered(a) == ascii_lowered(b);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

const Regex& title_pattern() {
  static const Regex* re = new Regex("(?is)<title[^>]*>(.*?)</title>");
  return *re;
}

// The title's text: white space runs joined by single spaces, five
// entities decoded once each (in an order that never decodes twice),
// control characters dropped, at most kMaxTitleChars characters.
std::optional<std::string> page_title(std::string_view body) {
  auto m = title_pattern().find(body);
  if (!m || !(*m)[1]) return std::nullopt;
  const std::string_view raw = *(*m)[1];
  std::string joined;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < raw.size()) {
    std::size_t at = i;
    auto cp = utf8_decode_at(raw, i);
    if (cp && is_unicode_space(*cp)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(raw.substr(at, i - at));
  }
  replace_all(joined, "&lt;", "<");
  replace_all(joined, "&gt;", ">");
  replace_all(joined, "&quot;", "\"");
  replace_all(joined, "&#39;", "'");
  replace_all(joined, "&amp;", "&");
  std::string out;
  std::size_t chars = 0;
  i = 0;
  while (i < joined.size() && chars < kMaxTitleChars) {
    const std::size_t at = i;
    auto cp = utf8_decode_at(joined, i);
    if (!cp) continue;
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) continue;
    out.append(joined, at, i - at);
    ++chars;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- the snapshot cache ----

struct SnapshotCache {
  std::mutex mu;
  std::optional<std::pair<MonoTime, PortSnapshot>> entry;
  std::atomic<std::size_t> refreshes{0};
};

SnapshotCache& snapshot_cache() {
  static SnapshotCache* cache = new SnapshotCache;  // lives as long as the process
  return *cache;
}

PortSnapshot refresh_snapshot() {
  PortSnapshot snap;
  try {
    snap = list_listening_ports();
  } catch (const std::exception&) {
    snap = PortSnapshot{};  // a failed listing counts as an empty one
  }
  std::vector<std::pair<std::uint16_t, bool>> targets;
  for (std::size_t i = 0; i < snap.rows.size() && i < kMaxProbedPorts; ++i)
    targets.emplace_back(snap.rows[i].port.port, snap.rows[i].port.ipv4);
  const auto results = probe_http_ports(targets);
  for (std::size_t i = 0; i < results.size(); ++i) snap.rows[i].probe = results[i];
  return snap;
}

SessionScanSources session_scan_sources() {
  return SessionScanSources{
      [](std::string_view id) { return session_alive(id); },
      [](std::string_view id) { return session_roots(id); },
      [](std::string_view id) { return session_child_pid(id); },
      [](std::string_view id) { return capture_session_text(id); },
  };
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view page_kind_name(PageKind kind) {
  switch (kind) {
    case PageKind::kHtml:
      return "html";
    case PageKind::kJson:
      return "json";
    case PageKind::kOther:
      break;
  }
  return "other";
}

std::optional<ListenAddressKind> classify_listen_address(const PeerAddress& address) {
  if (address.is_v6()) {
    const auto& b = address.bytes();
    const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (zero_prefix && b[15] == 0) return ListenAddressKind::kIpv6Any;
    if (zero_prefix && b[15] == 1) return ListenAddressKind::kIpv6Loopback;
    auto mapped = address.v4_or_mapped();
    if (!mapped) return std::nullopt;
    return classify_listen_address(PeerAddress::v4(*mapped));
  }
  const auto& b = address.bytes();
  if (b[0] == 127) return ListenAddressKind::kIpv4Loopback;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return ListenAddressKind::kIpv4Any;
  return std::nullopt;
}

std::vector<ListeningPort> merge_port_records(const std::vector<PortRecord>& records) {
  std::map<std::uint16_t, ListeningPort> by_port;
  for (const auto& r : records) {
    auto [it, fresh] = by_port.try_emplace(r.port);
    ListeningPort& p = it->second;
    if (fresh) p.port = r.port;
    if (!p.pid) p.pid = r.pid;
    if (!p.uid) p.uid = r.uid;
    if (!p.command) p.command = r.command;
    if (r.kind == ListenAddressKind::kIpv4Any || r.kind == ListenAddressKind::kIpv6Any)
      p.loopback_only = false;
    if (r.kind == ListenAddressKind::kIpv4Loopback || r.kind == ListenAddressKind::kIpv4Any)
      p.ipv4 = true;
  }
  std::vector<ListeningPort> rows;
  rows.reserve(by_port.size());
  for (auto& [port, p] : by_port) rows.push_back(std::move(p));
  return rows;
}

PortSnapshot list_listening_ports() {
  std::vector<PortRecord> records;
  for (const auto& s : list_port_sockets()) {
    std::array<std::uint8_t, 4> v4{};
    std::copy_n(s.address.begin(), 4, v4.begin());
    const PeerAddress address = s.v6 ? PeerAddress::v6(s.address) : PeerAddress::v4(v4);
    auto kind = classify_listen_address(address);
    if (!kind) continue;
    records.push_back({s.command, s.pid, s.uid, s.port, *kind});
  }
  PortSnapshot snap;
  for (auto& row : merge_port_records(records)) snap.rows.push_back({std::move(row), {}});
  ProcessTable table = read_process_table();
  snap.parents = std::move(table.parents);
  snap.names = std::move(table.names);
  for (const auto& row : snap.rows) {
    if (!row.port.pid || snap.cwds.contains(*row.port.pid)) continue;
    if (auto cwd = pid_current_dir(static_cast<pid_t>(*row.port.pid)); cwd && !cwd->empty())
      snap.cwds[*row.port.pid] = utf8_lossy(*cwd);
  }
  return snap;
}

ProbeResult read_probe_answer(std::string_view bytes) {
  if (!bytes.starts_with("HTTP/")) return ProbeResult{};
  const std::string text = utf8_lossy(bytes);
  const std::size_t split = text.find("\r\n\r\n");
  const std::string_view head = std::string_view(text).substr(0, split);
  const std::string_view body =
      split == std::string::npos ? std::string_view() : std::string_view(text).substr(split + 4);

  std::string type;
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t lf = head.find('\n', start);
    std::string_view line = head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && eq_ascii_nocase(trim_space(line.substr(0, colon)), "content-type")) {
      type = ascii_lowered(trim_space(line.substr(colon + 1)));
      break;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::string_view trimmed = body;
  while (!trimmed.empty()) {
    std::size_t i = 0;
    auto cp = utf8_decode_at(trimmed, i);
    if (!cp || !is_unicode_space(*cp)) break;
    trimmed.remove_prefix(i);
  }
  const std::string b = ascii_lowered(trimmed);
  const bool says_html = type.find("html") != std::string::npos;
  const bool says_json = type.find("json") != std::string::npos;
  ProbeResult r;
  r.responded = true;
  if (b.empty()) {
    r.kind = says_html ? PageKind::kHtml : says_json ? PageKind::kJson : PageKind::kOther;
  } else if (says_html || b.starts_with("<!doctype html") || b.starts_with("<html")) {
    r.kind = PageKind::kHtml;
  } else if (says_json || b.starts_with("{") || b.starts_with("[")) {
    r.kind = PageKind::kJson;
  } else {
    r.kind = PageKind::kOther;
  }
  if (r.kind == PageKind::kHtml) r.title = page_title(body);
  return r;
}

bool folder_in(std::string_view folder, const std::vector<std::string>& folders) {
  for (std::string_view root : folders) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty()) continue;
    if (folder == root) return true;
    if (folder.size() > root.size() && folder.starts_with(root) && folder[root.size()] == '/')
      return true;
  }
  return false;
}

bool owned_by_session(const std::unordered_map<std::uint32_t, std::uint32_t>& parents,
                      std::optional<std::uint32_t> child_pid, std::optional<std::uint32_t> pid) {
  if (!child_pid || !pid) return false;
  if (parents.empty()) return *pid == *child_pid;
  std::uint32_t current = *pid;
  for (int step = 0; step < 64; ++step) {
    if (current == *child_pid) return true;
    auto it = parents.find(current);
    if (it == parents.end()) return false;
    const std::uint32_t parent = it->second;
    if (parent == current || parent == 0 || parent == 1) return parent == *child_pid;
    current = parent;
  }
  return false;
}

std::vector<PortEntry> port_entries(const PortSnapshot& snapshot, const PortListingContext& ctx) {
  static const std::vector<std::string> kNoFolders;
  const std::vector<std::string>& session_folders = ctx.scan ? ctx.scan->folders : kNoFolders;
  std::vector<PortEntry> out;
  for (const auto& row : snapshot.rows) {
    const ListeningPort& p = row.port;
    if (std::find(ctx.excluded.begin(), ctx.excluded.end(), p.port) != ctx.excluded.end()) continue;
    if (p.pid && *p.pid == ctx.own_pid) continue;
    if (p.uid && *p.uid != ctx.own_uid && !p.loopback_only) continue;
    PortEntry e;
    e.port = p.port;
    e.pid = p.pid;
    e.ownedBySession = ctx.scan && owned_by_session(snapshot.parents, ctx.scan->child_pid, p.pid);
    e.printedBySession = ctx.scan && ctx.scan->printed.contains(p.port);
    std::optional<std::string> cwd;
    if (p.pid) {
      if (auto it = snapshot.cwds.find(*p.pid); it != snapshot.cwds.end()) cwd = it->second;
    }
    e.inSessionFolder = cwd && folder_in(*cwd, session_folders);
    if (!row.probe.responded) {
      if (is_service_port(p.port)) continue;
      if (!e.ownedBySession && !e.printedBySession && !e.inSessionFolder) continue;
    }
    if (cwd && ctx.visible_folders && !folder_in(*cwd, *ctx.visible_folders)) cwd.reset();
    e.cwd = std::move(cwd);
    if (p.pid) {
      if (auto it = snapshot.names.find(*p.pid); it != snapshot.names.end()) e.process = it->second;
    }
    if (!e.process) e.process = p.command;
    e.title = row.probe.title;
    e.kind = row.probe.kind;
    e.score = (e.ownedBySession ? 40 : 0) + (e.printedBySession ? 30 : 0) + (e.inSessionFolder ? 15 : 0);
    if (row.probe.responded)
      e.score += row.probe.kind == PageKind::kHtml ? 15 : row.probe.kind == PageKind::kJson ? 8 : 3;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const PortEntry& a, const PortEntry& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.ownedBySession != b.ownedBySession) return a.ownedBySession;
    if (a.printedBySession != b.printedBySession) return a.printedBySession;
    if (a.inSessionFolder != b.inSessionFolder) return a.inSessionFolder;
    return a.port < b.port;
  });
  return out;
}

std::string port_entries_json(const std::vector<PortEntry>& entries) {
  Json ports = Json::array();
  for (const auto& e : entries) {
    Json o = Json::object();
    o["cwd"] = opt_text(e.cwd);
    o["inSessionFolder"] = e.inSessionFolder;
    o["kind"] = std::string(page_kind_name(e.kind));
    o["ownedBySession"] = e.ownedBySession;
    o["pid"] = e.pid ? Json(*e.pid) : Json(nullptr);
    o["port"] = e.port;
    o["printedBySession"] = e.printedBySession;
    o["process"] = opt_text(e.process);
    o["score"] = e.score;
    o["title"] = opt_text(e.title);
    ports.push_back(std::move(o));
  }
  return json::dump(Json{{"ports", std::move(ports)}});
}

PortSnapshot port_snapshot(const MonotonicClock& clock) {
  auto& cache = snapshot_cache();
  auto now = [&clock] { return clock ? clock() : std::chrono::steady_clock::now(); };
  // Held through the whole refresh: concurrent requests wait for this one
  // and then share its result.
  std::lock_guard lock(cache.mu);
  if (cache.entry && now() - cache.entry->first < kSnapshotMaxAge) return cache.entry->second;
  PortSnapshot fresh = refresh_snapshot();
  cache.refreshes.fetch_add(1);
  cache.entry.emplace(now(), fresh);
  return fresh;
}

void reset_port_snapshot_cache() {
  auto& cache = snapshot_cache();
  std::lock_guard lock(cache.mu);
  cache.entry.reset();
  cache.refreshes = 0;
}

std::size_t port_snapshot_refreshes() { return snapshot_cache().refreshes.load(); }

HttpResponse list_preview_ports(AppState& state, Request& req) {
  // The query is read before the caller is looked at.
  auto query = QueryMembers::read(req.query, {"session"});
  if (!query) return query_refusal(query.error());
  auto who = authenticate_device(state, req, std::string_view(req.target));
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  if (!caller.permissions.allows(PermissionFlag::kCanPreview))
    return role_not_permitted_reply(permission_label::kWebPreview);

  std::optional<std::string> session;
  if (auto given = query->text("session")) {
    const std::string_view trimmed = trim_space(*given);
    if (!trimmed.empty()) session = std::string(trimmed);
  }
  std::optional<SessionPortScan> scan;
  if (session) {
    if (!is_valid_session_id(*session)) return bad_request_reply("invalid session");
    if (!state.device_pins || !device_may_open_session(*state.device_pins, caller, *session))
      return session_refusal_reply(state, caller, *session);
    HubPtr hub = state.live_sessions ? state.live_sessions->lookup_session_entry(*session) : nullptr;
    try {
      scan = scan_session_ports(*session, hub, session_scan_sources());
    } catch (const std::exception&) {
      scan.reset();
    }
    if (!scan) return not_found_reply();
  }

  PortListingContext ctx;
  ctx.excluded.push_back(own_api_port(state));
  if (const std::uint16_t listener = preview_state(state).listener_port(); listener != 0)
    ctx.excluded.push_back(listener);
  const PortSnapshot snapshot = port_snapshot(state.clocks.monotonic);
  ctx.own_pid = static_cast<std::uint32_t>(::getpid());
  ctx.own_uid = static_cast<std::uint32_t>(::getuid());
  ctx.scan = scan ? &*scan : nullptr;
  if (caller.permissions.allowedRoots) {
    ctx.visible_folders = *caller.permissions.allowedRoots;
  } else if (caller.permissions.allowedSessions) {
    ctx.visible_folders = scan ? scan->folders : std::vector<std::string>{};
  }
  HttpResponse r;
  r.status = 200;
  r.content_type = "application/json";
  r.body = port_entries_json(port_entries(snapshot, ctx));
  return r;
}

}  // namespace quarlo
