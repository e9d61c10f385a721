#include "quarlo-desktop/src/lib/admin/admin_sessions.h"

#include <utility>

#include "lib/utf8.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/admin/admin_devices.h"
#include "quarlo-desktop/src/lib/desktop_services.h"

namespace quarlo::desktop {
namespace {

using json::Json;

// The text trimmed, or none when nothing is left.
std::optional<std::string> trimmed(std::string_view text) {
  auto t = trim_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> shorten_cwd(const std::optional<std::string>& cwd,
                                       const std::optional<std::string>& home) {
  if (!cwd || cwd->empty()) return std::nullopt;
  if (!home) return cwd;
  std::string_view base = *home;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return cwd;
  std::string_view folder = *cwd;
  if (folder == base) return std::string("~");
  if (folder.size() > base.size() && folder.starts_with(base) && folder[base.size()] == '/')
    return "~/" + std::string(folder.substr(base.size() + 1));
  return cwd;
}

AdminCommandReply sessions_for_page(const Json& reply, const std::optional<std::string>& home) {
  auto sessions = listed_records<AdminSession>(reply, "sessions");
  if (!sessions) return fail(std::move(sessions).error());
  for (AdminSession& s : *sessions) s.cwd = shorten_cwd(s.cwd, home);
  json::OrderedJson page = json::OrderedJson::object();
  page["sessions"] = json::to_json(*sessions);
  return json::dump(page);
}

AdminCommandReply admin_sessions(DesktopServices& services, const std::optional<std::string>& home) {
  auto reply = services.desktop_admin_get("/sessions", kAdminCallTimeout);
  if (!reply) return fail(std::move(reply).error());
  return sessions_for_page(*reply, home);
}

Json create_session_body(std::string_view id, const std::optional<std::string>& agent,
                         const std::optional<std::string>& cwd,
                         const std::optional<std::vector<std::string>>& roots) {
  Json body = Json::object();
  body["id"] = std::string(trim_space(id));
  if (auto a = agent ? trimmed(*agent) : std::nullopt) body["agent"] = *a;
  if (auto c = cwd ? trimmed(*cwd) : std::nullopt) body["cwd"] = *c;
  std::vector<std::string> kept;
  if (roots)
    for (const std::string& root : *roots)
      if (auto r = trimmed(root)) kept.push_back(std::move(*r));
  if (!kept.empty()) body["roots"] = std::move(kept);
  return body;
}

AdminCommandReply admin_create_session(DesktopServices& services, bool tool_refused, std::string_view id,
                                       const std::optional<std::string>& agent, const std::optional<std::string>& cwd,
                                       const std::optional<std::vector<std::string>>& roots) {
  if (tool_refused) {
    AdminCallError e;
    e.kind = "internal";
    e.message = std::string(kSessionsCantStart);
    e.detail = "session host refused the bundled tool";
    return fail(std::move(e));
  }
  return passed_on(services.desktop_admin_send("POST", "/sessions", create_session_body(id, agent, cwd, roots)));
}

AdminCommandReply admin_kill_session(DesktopServices& services, std::string_view id) {
  if (auto refused = unsafe_id("session", id)) return fail(std::move(*refused));
  return passed_on(services.desktop_admin_send("DELETE", "/sessions/" + std::string(id), std::nullopt));
}

AdminCommandReply admin_rename_session(DesktopServices& services, std::string_view id, std::string_view name) {
  if (auto refused = unsafe_id("session", id)) return fail(std::move(*refused));
  return passed_on(
      services.desktop_admin_send("PATCH", "/sessions/" + std::string(id), Json{{"name", std::string(name)}}));
}

}  // namespace quarlo::desktop
