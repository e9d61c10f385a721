#include "server/route_helpers.h"

#include <sys/stat.h>

#include "foundation/audit.h"
#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "server/listen.h"
#include "foundation/reach.h"
#include "foundation/relay_tunnel.h"
#include "lib/utf8.h"

namespace quarlo {

std::variant<AuthedCaller, ErrorReply> authenticate_device(AppState& state, Request& req,
                                                           std::optional<std::string_view> signed_path,
                                                           LockoutAnswer lockout) {
  auto outcome = authenticate_request(state.auth, req.ctx, req.method,
                                      signed_path.value_or(req.route_path), req.headers, req.peer);
  if (auto* ok = std::get_if<Authenticated>(&outcome)) return ok->caller;
  if (std::holds_alternative<LockedOut>(outcome) && lockout == LockoutAnswer::kTooManyAttempts)
    return too_many_attempts_reply();
  return unauthorized_reply(req.ctx);
}

std::optional<ErrorReply> require_admin(AppState& state, Request& req) {
  return authorize_admin(state.auth, req.ctx, req.method, req.route_path, req.headers, req.peer);
}

HttpResponse apply_session_rename(AppState& state, SessionRenameOps& sessions, std::string_view id,
                                  std::string_view name, std::string_view actor, bool via_admin) {
  auto alive = sessions.session_alive(id);
  if (!alive || !*alive) return not_found_reply();
  if (auto set = sessions.set_session_name(id, name); !set)
    return bad_request_reply(set.error().text());
  publish_session_meta(state, id, std::string(name));
  sessions.remember_session(id, now_iso8601());
  json::Json detail = {{"name", std::string(name)}};
  if (via_admin) detail["via"] = "admin";
  record_audit_event(actor, "full", AuditKind::kSessionRename, std::string(id), std::move(detail));
  return HttpResponse::json(200, json::Json{{"id", std::string(id)}, {"name", std::string(name)}});
}

void publish_session_meta(AppState& state, std::string_view id, std::optional<std::string> name) {
  state.session_events.send(SessionMetaEvent{std::string(id), std::move(name)});
}

std::optional<std::vector<std::string>> parse_session_devices(const json::Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("devices");
  if (it == body.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    if (!trim_space(s).empty()) out.push_back(s);
  }
  return out;
}

std::optional<std::string> tunnel_public_host() {
  if (!load_cloud_link()) return std::nullopt;
  auto creds = load_tunnel_credentials();
  if (!creds) return std::nullopt;
  if (link_rejected.load()) return std::nullopt;
  return creds->hostname;
}

std::string remote_ws_url(std::uint16_t listen_port) {
  const bool remote = config_remote_switch();
  // Only read the status file when this process has no relay up itself.
  const bool connected = relay_connection_count.load() > 0 || remote_access_connected();
  auto host = tunnel_public_host();
  if (!host) return lan_ws_url(listen_port);
  if (remote && connected) return "wss://" + *host + "/ws";
  return lan_ws_url(listen_port);
}

std::optional<std::string> preview_url_for_host(std::string_view host) {
  host = trim_space(host);
  auto dot = host.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto label = host.substr(0, dot);
  auto rest = host.substr(dot + 1);
  if (label.size() <= 2 || !label.starts_with("m-") || label.find("--") != std::string_view::npos ||
      rest.empty())
    return std::nullopt;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return "https://" + std::string(label) + "--pv." + std::string(rest);
}

std::optional<std::string> public_preview_url(std::optional<std::uint16_t> preview_port) {
  if (relay_tunnel_task_count.load() <= 0) return std::nullopt;
  auto creds = load_tunnel_credentials();
  if (!preview_port || !creds) return std::nullopt;
  return preview_url_for_host(creds->hostname);
}

json::Json string_list_json(const std::vector<std::string>& items) {
  json::Json a = json::Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

std::vector<json::Json> dir_entries_json(const std::vector<std::string>& paths,
                                         const std::vector<std::string>& names) {
  std::vector<json::Json> out;
  const auto n = std::min(paths.size(), names.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) == 0) {
      size = static_cast<std::uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0)
        mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    }
    out.push_back(json::Json{{"name", names[i]}, {"type", "dir"}, {"size", size}, {"mtime", mtime}});
  }
  return out;
}

KeepAwakeChangeLimiter::KeepAwakeChangeLimiter(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

bool KeepAwakeChangeLimiter::allow(std::string_view key) {
  using std::chrono::seconds;
  const auto now = clock_();
  auto whole_seconds = [&](MonoTime since) {
    return std::chrono::duration_cast<seconds>(now - since).count();
  };
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [&](const auto& kv) { return whole_seconds(kv.second.start) > 59; });
  auto [it, fresh] = windows_.try_emplace(std::string(key), Window{now, 0});
  auto& w = it->second;
  if (whole_seconds(w.start) < 60) {
    ++w.count;
  } else {
    w.start = now;
    w.count = 1;
  }
  return w.count <= kMaxChanges;
}

bool keep_awake_change_allowed(std::string_view key) {
  static KeepAwakeChangeLimiter limiter;
  return limiter.allow(key);
}

namespace {

// The handshake's words compare without regard to ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_http_space(std::string_view s) {
  const auto* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A comma-separated header value lists the token.
bool header_has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view text = *value;
  for (;;) {
    auto comma = text.find(',');
    if (ascii_iequals(trim_http_space(text.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<HttpResponse> websocket_handshake_refusal(const Request& req) {
  if (!header_has_token(find_header("connection", req.headers), "upgrade"))
    return HttpResponse::text(400, "not a WebSocket upgrade: `Connection` lacks \"upgrade\"");
  if (!header_has_token(find_header("upgrade", req.headers), "websocket"))
    return HttpResponse::text(400, "not a WebSocket upgrade: `Upgrade` lacks \"websocket\"");
  auto version = find_header("sec-websocket-version", req.headers);
  if (!version || trim_http_space(*version) != "13") {
    auto r = HttpResponse::text(426, "WebSocket version 13 is required");
    r.headers.emplace_back("Sec-WebSocket-Version", "13");
    return r;
  }
  auto key = find_header("sec-websocket-key", req.headers);
  if (!key || trim_http_space(*key).empty() || trim_http_space(*key).size() > 24)
    return HttpResponse::text(400, "not a WebSocket upgrade: no valid `Sec-WebSocket-Key`");
  return std::nullopt;
}

}  // namespace quarlo
