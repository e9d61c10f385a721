#include "session_backend/session_routes.h"

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <system_error>

#include "attention/attention.h"
#include "foundation/audit.h"
#include "foundation/home.h"
#include "live/hub.h"
#include "lib/session_id.h"
#include "server/query.h"
#include "foundation/roots.h"
#include "server/route_helpers.h"
#include "session_backend/device_pins.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/saved_sessions.h"
#include "session_backend/size_pins.h"
#include "session_backend/watch.h"
#include "session_host/meta.h"
#include "usage/stats.h"
#include "files/uploads.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::size_t kMaxSeenIds = 256;

// Who a request acts as in audit entries: the device, or the token.
struct Actor {
  std::string name;
  std::string role;
};

Actor actor_of(const AuthedCaller& caller) {
  return {caller_actor(caller), std::string(role_name(caller.permissions.role))};
}

bool may_open(const AppState& state, const AuthedCaller& caller, std::string_view id) {
  if (!state.device_pins) return false;  // no session management, no session
  return device_may_open_session(*state.device_pins, caller, id);
}

std::vector<std::string> text_items(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it == body.end() ? std::vector<std::string>{} : json_string_items(*it);
}

std::size_t subscribers_of(AppState& state, std::string_view id) {
  if (!state.live_sessions) return 0;
  auto hub = state.live_sessions->lookup_session_entry(id);
  return hub ? hub_subscriber_count(*hub) : 0;
}

Json list_entry(AppState& state, const NativeSession& s) {
  Json e = {{"agent", json::json_opt_string(s.agent)},
            {"cwd", json::json_opt_string(s.root)},
            {"id", s.id},
            {"name", json::json_opt_string(s.name)},
            {"subscribers", subscribers_of(state, s.id)}};
  if (s.restored) e["restored"] = true;
  return e;
}

// ---- the start and end sequences, shared with the administrator ----

struct NewSession {
  std::string id;
  std::string agent;
  Roots folders;
  // The device list the host was started with; nothing admits every device.
  std::optional<std::vector<std::string>> devices;
};

// Steps common to both start routes up to the start itself: the body's
// device list, id, agent and folders, the command, and the host. The
// device list may be extended by the caller first; `agent_allowed` is the
// device's agent rule (none for the administrator).
std::variant<NewSession, ErrorReply> start_from_body(
    const Json& body, const DeviceRoots& device_roots,
    const std::function<std::optional<ErrorReply>(const std::string&)>& agent_allowed,
    const std::function<std::optional<std::vector<std::string>>(std::optional<std::vector<std::string>>)>&
        device_list) {
  auto devices = parse_session_devices(body);
  if (devices && devices->empty())
    return bad_request_reply("devices must name at least one device");
  NewSession s;
  s.id = json::json_text_member(body, "id").value_or("");
  if (auto refused = check_session_name_length(s.id.size())) return *refused;
  s.agent = json::json_text_member(body, "agent").value_or("shell");
  if (auto refused = agent_allowed(s.agent)) return *refused;
  auto folders = normalize_session_roots(text_items(body, "roots"),
                                         json::json_text_member(body, "cwd").value_or(""), device_roots);
  if (!folders) return folder_error_reply(folders.error());
  s.folders = std::move(*folders);
  auto command = agent_command(s.agent);
  if (!command) return bad_request_reply("unknown agent '" + s.agent + "'");

  SpawnRequest request;
  request.id = s.id;
  request.cwd = s.folders.front();
  request.command = std::move(*command);
  request.agent = s.agent;
  request.devices = device_list(std::move(devices));
  auto started = start_session_with_devices(request);
  if (!started) return session_create_error_reply(started.error());
  if (*started == StartOutcome::kPinFailed) return session_pin_failed_reply();
  s.devices = std::move(request.devices);
  return s;
}

// Runs `work` on a thread of its own, or at once when none can be started;
// the caller waits for the future before it answers.
std::future<void> beside(std::function<void()> work) {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

HttpResponse finish_start(AppState& state, const NewSession& s, const Actor& actor, Json detail) {
  const std::string now = now_iso8601();
  // The statistics record and the saved-session list each wait for their
  // own flush to disk, and the attention watcher for a child of its own:
  // done side by side, all in place before the answer (a kill that follows
  // finds them).
  auto stats = beside([&] { stats_record_session_start(s.id, s.agent, now); });
  auto watch = beside([&] { watch_new_session(state, s.id, s.agent); });
  (void)set_session_meta(s.id, MetaUpdate{MetaUpdate::Roots{s.folders}});
  remember_started_session(s.id, s.agent, s.folders, s.devices, now);
  for (auto* f : {&stats, &watch})
    if (f->valid()) f->get();
  state.session_count.clear();
  record_audit_event(actor.name, actor.role, AuditKind::kSessionCreate, s.id, std::move(detail),
                     now);
  return HttpResponse::json(201, Json{{"id", s.id}, {"roots", string_list_json(s.folders)}});
}

HttpResponse end_session(AppState& state, std::string_view id, const Actor& actor, Json detail) {
  if (state.live_sessions) state.live_sessions->unwatch(id);
  mark_session_ending(id);
  if (auto killed = kill_session(size_pins(), id); !killed) {
    unmark_session_ending(id);
    return bad_request_reply(killed.error().text());
  }
  if (state.live_sessions) state.live_sessions->remove_session_entry(id);
  state.session_count.clear();
  const std::string now = now_iso8601();
  note_session_killed(id, actor.name, now);
  forget_session(id);
  (void)remove_session_uploads(uploads_dir(), id);
  record_audit_event(actor.name, actor.role, AuditKind::kSessionKill, std::string(id),
                     std::move(detail), now);
  return HttpResponse::json(200, Json{{"ok", true}});
}

// The rename as the daemon does it: through the session's host.
class HostRename final : public SessionRenameOps {
 public:
  Result<bool, SessionEngineError> session_alive(std::string_view id) override {
    return quarlo::session_alive(id);
  }
  Result<void, SessionEngineError> set_session_name(std::string_view id,
                                                    std::string_view name) override {
    return set_session_meta(id, MetaUpdate{MetaUpdate::Name{std::string(name)}});
  }
  void remember_session(std::string_view id, std::string_view now) override {
    quarlo::remember_session(id, now);
  }
};

HttpResponse rename(AppState& state, std::string_view id, const Json& body, const Actor& actor,
                    bool via_admin) {
  auto name = session_host::validate_session_name(json::json_text_member(body, "name").value_or(""));
  if (!name) return bad_request_reply(name.error());
  HostRename ops;
  return apply_session_rename(state, ops, id, *name, actor.name, via_admin);
}

}  // namespace

ErrorReply session_refusal_reply(const AppState& state, const AuthedCaller& caller,
                                 std::string_view session_id) {
  if (state.device_pins && session_pin_admits(*state.device_pins, session_id, caller.device_id))
    return session_not_permitted_reply();
  return not_found_reply();
}

// ---- phones ----

// A list entry with its members in byte order of their keys, the
// attention state in its place with its own members kept in their order.
json::OrderedJson entry_with_attention(const Json& entry, json::OrderedJson attention) {
  constexpr std::string_view kKey = "attention";
  json::OrderedJson e = json::OrderedJson::object();
  bool placed = false;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (!placed && it.key() > kKey) {
      e[std::string(kKey)] = std::move(attention);
      placed = true;
    }
    e[it.key()] = json::to_ordered(it.value());
  }
  if (!placed) e[std::string(kKey)] = std::move(attention);
  return e;
}

HttpResponse sessions_list_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  json::OrderedJson list = json::OrderedJson::array();
  // Without session management wired in no session can be opened.
  if (!state.live_sessions || !state.attention)
    return HttpResponse::json(200, json::OrderedJson{{"sessions", std::move(list)}});
  for (const auto& s : list_native_sessions_or_empty()) {
    if (!may_open(state, caller, s.id)) continue;
    list.push_back(entry_with_attention(list_entry(state, s),
                                        attention_session_state(*state.attention, s.id).to_json()));
  }
  return HttpResponse::json(200, json::OrderedJson{{"sessions", std::move(list)}});
}

HttpResponse sessions_create_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  const auto& p = caller.permissions;
  if (p.role != Role::kFull || !p.canCreate) return error_reply(403, "role: view-only device");
  auto agent_allowed = [&p](const std::string& agent) -> std::optional<ErrorReply> {
    if (p.allowedAgents &&
        std::find(p.allowedAgents->begin(), p.allowedAgents->end(), agent) == p.allowedAgents->end())
      return error_reply(403, "role: agent '" + agent + "' not permitted for this device");
    return std::nullopt;
  };
  // The creating device comes first, so it can always open its session.
  auto device_list = [&caller](std::optional<std::vector<std::string>> listed)
      -> std::optional<std::vector<std::string>> {
    if (!listed) return std::nullopt;
    std::vector<std::string> out;
    if (caller.device_id) out.push_back(*caller.device_id);
    for (auto& d : *listed)
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
    return out;
  };
  auto started = start_from_body(req.json(), p.allowedRoots, agent_allowed, device_list);
  if (auto* refused = std::get_if<ErrorReply>(&started)) return *refused;
  const auto& s = std::get<NewSession>(started);
  return finish_start(state, s, actor_of(caller), Json{{"agent", s.agent}});
}

HttpResponse session_rename_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  const std::string& id = req.param("id");
  if (!is_id_text(id)) return not_found_reply();
  if (!may_open(state, caller, id)) return session_refusal_reply(state, caller, id);
  const auto& p = caller.permissions;
  if (p.role != Role::kFull || !p.canCreate)
    return error_reply(403, "role: renaming sessions not permitted");
  return rename(state, id, req.json(), actor_of(caller), false);
}

HttpResponse session_delete_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  const std::string& id = req.param("id");
  if (!may_open(state, caller, id)) return session_refusal_reply(state, caller, id);
  const auto& p = caller.permissions;
  if (p.role != Role::kFull || !p.canKill)
    return error_reply(403, "role: closing sessions not permitted");
  return end_session(state, id, actor_of(caller), Json::object());
}

HttpResponse sessions_seen_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  const Json& body = req.json();
  std::optional<std::set<std::string, std::less<>>> ids;  // nothing: every session
  auto all = body.is_object() ? body.find("all") : body.end();
  if (!(body.is_object() && all != body.end() && *all == Json(true))) {
    auto list = body.is_object() ? body.find("ids") : body.end();
    const bool valid = body.is_object() && list != body.end() && list->is_array() &&
                       list->size() <= kMaxSeenIds &&
                       std::all_of(list->begin(), list->end(),
                                   [](const Json& e) { return e.is_string(); });
    if (!valid) return bad_request_reply("ids or all required");
    ids.emplace();
    for (const auto& e : *list) ids->insert(e.get<std::string>());
  }
  std::size_t cleared = 0;
  for (const auto& s : list_native_sessions_or_empty()) {
    if (ids && !ids->contains(s.id)) continue;
    if (!may_open(state, caller, s.id)) continue;
    if (state.attention && attention_mark_seen(*state.attention, s.id))
      publish_session_meta(state, s.id, s.name);
    ++cleared;
  }
  return HttpResponse::json(200, Json{{"cleared", cleared}});
}

// ---- the administrator ----

HttpResponse admin_sessions_list_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  Json list = Json::array();
  for (const auto& s : list_native_sessions_or_empty()) list.push_back(list_entry(state, s));
  return HttpResponse::json(200, Json{{"sessions", std::move(list)}});
}

HttpResponse admin_sessions_create_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  auto any_agent = [](const std::string&) -> std::optional<ErrorReply> { return std::nullopt; };
  auto as_listed = [](std::optional<std::vector<std::string>> listed) { return listed; };
  auto started = start_from_body(req.json(), std::nullopt, any_agent, as_listed);
  if (auto* refused = std::get_if<ErrorReply>(&started)) return *refused;
  const auto& s = std::get<NewSession>(started);
  return finish_start(state, s, Actor{std::string(kAdminActor), "full"},
                      Json{{"agent", s.agent}, {"via", "admin"}});
}

HttpResponse admin_session_rename_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  const std::string& id = req.param("id");
  if (!is_id_text(id)) return not_found_reply();
  return rename(state, id, req.json(), Actor{std::string(kAdminActor), "full"}, true);
}

HttpResponse admin_session_delete_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  return end_session(state, req.param("id"), Actor{std::string(kAdminActor), "full"},
                     Json{{"via", "admin"}});
}

namespace {

// The uploads query: `session` required, `name` optional, neither twice.
std::variant<std::pair<std::string, std::optional<std::string>>, HttpResponse> uploads_query(
    const Request& req) {
  auto query = QueryMembers::read(req.query, {"session", "name"});
  if (!query) return query_refusal(query.error());
  auto session = query->text("session");
  if (!session) return query_refusal("missing field `session`");
  return std::pair{std::move(*session), query->text("name")};
}

std::optional<ErrorReply> require_admin_with_query(AppState& state, Request& req) {
  return authorize_admin(state.auth, req.ctx, req.method, req.target, req.headers, req.peer);
}

}  // namespace

HttpResponse admin_uploads_list_route(AppState& state, Request& req) {
  auto query = uploads_query(req);
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  if (auto refused = require_admin_with_query(state, req)) return *refused;
  return list_uploads(std::get<0>(query).first);
}

HttpResponse admin_uploads_delete_route(AppState& state, Request& req) {
  auto query = uploads_query(req);
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  if (auto refused = require_admin_with_query(state, req)) return *refused;
  const auto& [session, name] = std::get<0>(query);
  return remove_uploads(session, name, kAdminActor, true);
}

}  // namespace quarlo
