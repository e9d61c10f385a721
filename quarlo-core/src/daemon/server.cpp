#include "daemon/server.h"

#include <utility>

#include "attention/attention_routes.h"
#include "attention/push_routes.h"
#include "session_backend/prompt_routes.h"
#include "capture/capture_routes.h"
#include "capture/feedback.h"
#include "capture/feedback_routes.h"
#include "capture/mirror_routes.h"
#include "cloud/cloud_routes.h"
#include "files/downloads.h"
#include "files/file_ops.h"
#include "files/file_routes.h"
#include "files/git_routes.h"
#include "files/uploads.h"
#include "server/admin_routes.h"
#include "server/admin_status.h"
#include "devices/device_admin_routes.h"
#include "devices/device_self_routes.h"
#include "devices/e2e_channel.h"
#include "devices/pairing_routes.h"
#include "session_backend/agents.h"
#include "session_backend/native.h"
#include "server/app_state.h"
#include "auth/peer.h"
#include "server/identity_routes.h"
#include "session_backend/session_routes.h"
#include "live/hub.h"
#include "live/session_socket.h"
#include "preview/preview_ports.h"
#include "preview/preview_routes.h"
#include "server/settings_routes.h"
#include "usage/audit_routes.h"
#include "usage/stats_routes.h"

namespace quarlo {

feedback::SessionAccess feedback_session_access() {
  feedback::SessionAccess access;
  access.hub = [](AppState& state, std::string_view id) -> std::optional<feedback::SessionInput> {
    if (!state.live_sessions) return std::nullopt;
    HubPtr hub = state.live_sessions->lookup_session_entry(id);
    if (!hub) return std::nullopt;
    return feedback::SessionInput{hub->id, [hub](std::string_view bytes) {
                                    return static_cast<bool>(hub_write_input(*hub, bytes));
                                  }};
  };
  access.foreground = [](std::string_view id) -> std::optional<feedback::Foreground> {
    auto job = session_foreground(id);
    if (!job) return std::nullopt;
    return feedback::Foreground{job->pgid, job->paste == BracketedPaste::kOn};
  };
  access.agent_of_argv = agent_kind_from_argv;
  return access;
}

HandlerRef not_built(std::string what, RouteAuth auth, LockoutAnswer lockout) {
  std::string text = what + " is not built yet";
  const bool authenticates = auth == RouteAuth::kDevice || auth == RouteAuth::kAdmin;
  return make_handler(std::move(what), [authenticates, lockout, text = std::move(text)](
                                           AppState& state, Request& req) -> HttpResponse {
    if (authenticates) {
      if (is_admin_path(req.path)) {
        if (auto refused = require_admin(state, req)) return *refused;
      } else {
        // A device signs the target as sent on routes that read a query;
        // until the route exists, a query says that this one does.
        auto signed_path = req.query ? std::optional<std::string_view>(req.target) : std::nullopt;
        auto who = authenticate_device(state, req, signed_path, lockout);
        if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
      }
    }
    return error_reply(501, text);
  });
}

Router build_router(std::shared_ptr<AppState> state) {
  // The session socket keeps the state for as long as its connections live.
  auto ws = make_handler("GET /ws", [state](AppState&, Request& req) { return ws_route(state, req); });
  auto e2e = make_handler("GET /e2e", [state](AppState&, Request& req) { return e2e_upgrade(state, req); });
  Router r(std::move(state));
  r.set_gate(request_gate);

  using enum HttpMethod;
  using enum RouteAuth;
  [[maybe_unused]] const BodySpec none;
  const BodySpec json = json_body();
  // Routes whose handler is still to come answer 501 through it.
  [[maybe_unused]] auto seam = [&r](std::string_view path, HttpMethod m, RouteAuth auth, BodySpec body,
                   LockoutAnswer lockout = LockoutAnswer::kUnauthorized) {
    r.add(path, m, auth,
          not_built(std::string(method_name(m)) + " " + std::string(path), auth, lockout),
          std::move(body));
  };
  // Feedback notes are typed through the session's live hub.
  auto feedback = make_handler("POST /feedback", [sessions = feedback_session_access()](
                                                      AppState& s, Request& req) {
    return feedback_route(s, req, sessions);
  });
  // One handler for both screen capture status paths: the admin check on
  // the /admin path, device authentication on the other.
  const auto screencap_status = make_handler("GET screen capture status", screencap_status_route);

  // path                              method   auth          body
  r.add("/health",                     kGet,    kNone,        make_handler("GET /health", health_route));
  r.add("/whoami",                     kPost,   kNone,        make_handler("POST /whoami", whoami_route), json);
  r.add("/sessions",                    kGet,    kDevice,      make_handler("GET /sessions", sessions_list_route));
  r.add("/sessions",                    kPost,   kDevice,      make_handler("POST /sessions", sessions_create_route), json);
  r.add("/sessions/seen",               kPost,   kDevice,      make_handler("POST /sessions/seen", sessions_seen_route), json);
  r.add("/sessions/:id",                kDelete, kDevice,      make_handler("DELETE /sessions/:id", session_delete_route));
  r.add("/sessions/:id",                kPatch,  kDevice,      make_handler("PATCH /sessions/:id", session_rename_route), json);
  r.add("/sessions/:id/prompt",         kGet,    kDevice,      make_handler("GET /sessions/:id/prompt", session_prompt_route));
  r.add("/ws",                         kGet,    kInBand,      ws);
  r.add("/e2e",                        kGet,    kInBand,      e2e);
  r.add("/fs/list",                    kGet,    kDevice,      make_handler("GET /fs/list", fs_list_route));
  r.add("/fs/dirs",                    kGet,    kDevice,      make_handler("GET /fs/dirs", fs_dirs_route));
  r.add("/fs/read",                    kGet,    kDevice,      make_handler("GET /fs/read", fs_read_route));
  r.add("/fs/write",                   kPost,   kDevice,      make_handler("POST /fs/write", fs_write_route), json_body(json_shape<FsWriteBody>()));
  r.add("/fs/file",                    kDelete, kDevice,      make_handler("DELETE /fs/file", fs_delete_route));
  r.add("/fs/raw",                     kGet,    kDevice,      make_handler("GET /fs/raw", fs_raw_route));
  r.add("/fs/download",                kGet,    kDevice,      make_handler("GET /fs/download", fs_download_route));
  r.add("/fs/upload",                  kPost,   kDevice,      make_handler("POST /fs/upload", fs_upload_route), bytes_body(kUploadBodyLimit));
  r.add("/fs/uploads",                 kGet,    kDevice,      make_handler("GET /fs/uploads", fs_uploads_list_route));
  r.add("/fs/uploads",                 kDelete, kDevice,      make_handler("DELETE /fs/uploads", fs_uploads_delete_route));
  r.add("/fs/changes",                 kGet,    kDevice,      make_handler("GET /fs/changes", fs_changes_route));
  r.add("/fs/diff",                    kGet,    kDevice,      make_handler("GET /fs/diff", fs_diff_route));
  r.add("/git/info",                   kGet,    kDevice,      make_handler("GET /git/info", git_info_route));
  r.add("/git/commit",                 kPost,   kDevice,      make_handler("POST /git/commit", git_commit_route), json_body(json_shape<GitCommitBody>()));
  r.add("/git/discard",                kPost,   kDevice,      make_handler("POST /git/discard", git_discard_route), json_body(json_shape<GitDiscardBody>()));
  r.add("/preview-token",              kPost,   kDevice,      make_handler("POST /preview-token", post_preview_token), json_body(json_shape<PreviewBody>()));
  r.add("/preview/ports",              kGet,    kDevice,      make_handler("GET /preview/ports", list_preview_ports));
  r.add("/session/reply",              kPost,   kDevice,      make_handler("POST /session/reply", session_reply_route), json_body(json_shape<ReplyBody>()));
  r.add("/push/register",              kPost,   kDevice,      make_handler("POST /push/register", push_register_route), json_body(json_shape<PushRegisterBody>()));
  r.add("/push/unregister",            kPost,   kDevice,      make_handler("POST /push/unregister", push_unregister_route), json_body(json_shape<PushUnregisterBody>()));
  r.add("/push/status",                kGet,    kDevice,      make_handler("GET /push/status", push_status_route));
  r.add("/audit",                      kGet,    kDevice,      make_handler("GET /audit", audit_days_route));
  r.add("/audit/:date",                kGet,    kDevice,      make_handler("GET /audit/:date", audit_day_route));
  r.add("/stats",                      kGet,    kDevice,      make_handler("GET /stats", stats_route));
  r.add("/admin/cloud/link",            kPost,   kAdmin,       make_handler("POST /admin/cloud/link", admin_cloud_link_route), json_body(json_shape<CloudLinkBody>()));
  r.add("/admin/cloud/link",            kDelete, kAdmin,       make_handler("DELETE /admin/cloud/link", admin_cloud_unlink_route));
  r.add("/admin/cloud/status",          kGet,    kAdmin,       make_handler("GET /admin/cloud/status", admin_cloud_status_route));
  r.add("/admin/agents",               kGet,    kAdmin,       make_handler("GET /admin/agents", admin_agents_route));
  r.add("/admin/screencap/status",     kGet,    kAdmin,       screencap_status);
  r.add("/admin/sessions",              kGet,    kAdmin,       make_handler("GET /admin/sessions", admin_sessions_list_route));
  r.add("/admin/sessions",              kPost,   kAdmin,       make_handler("POST /admin/sessions", admin_sessions_create_route), json);
  r.add("/admin/sessions/:id",          kDelete, kAdmin,       make_handler("DELETE /admin/sessions/:id", admin_session_delete_route));
  r.add("/admin/sessions/:id",          kPatch,  kAdmin,       make_handler("PATCH /admin/sessions/:id", admin_session_rename_route), json);
  r.add("/admin/uploads",               kGet,    kAdmin,       make_handler("GET /admin/uploads", admin_uploads_list_route));
  r.add("/admin/uploads",               kDelete, kAdmin,       make_handler("DELETE /admin/uploads", admin_uploads_delete_route));
  r.add("/admin/capabilities",         kGet,    kAdmin,       make_handler("GET /admin/capabilities", admin_capabilities_route));
  r.add("/admin/auth/lockouts",        kGet,    kAdmin,       make_handler("GET /admin/auth/lockouts", admin_lockouts_route));
  r.add("/admin/auth/unlock",          kPost,   kAdmin,       make_handler("POST /admin/auth/unlock", admin_unlock_route), bytes_body());
  r.add("/admin/devices",              kGet,    kAdmin,       make_handler("GET /admin/devices", admin_devices_list_route));
  r.add("/admin/token",                kGet,    kAdmin,       make_handler("GET /admin/token", admin_token_route));
  r.add("/admin/token/rotate",         kPost,   kAdmin,       make_handler("POST /admin/token/rotate", admin_token_rotate_route));
  r.add("/admin/config",               kGet,    kAdmin,       make_handler("GET /admin/config", admin_config_get_route));
  r.add("/admin/config",               kPut,    kAdmin,       make_handler("PUT /admin/config", admin_config_put_route), json);
  r.add("/admin/logs",                 kGet,    kAdmin,       make_handler("GET /admin/logs", admin_logs_route));
  r.add("/admin/audit",                kGet,    kAdmin,       make_handler("GET /admin/audit", admin_audit_days));
  r.add("/admin/audit/:date",          kGet,    kAdmin,       make_handler("GET /admin/audit/:date", admin_audit_day));
  r.add("/admin/audit/:date",          kDelete, kAdmin,       make_handler("DELETE /admin/audit/:date", admin_delete_audit_day));
  r.add("/screencap/status",           kGet,    kDevice,      screencap_status);
  r.add("/info",                       kGet,    kDevice,      make_handler("GET /info", info_route));
  r.add("/keep-awake",                 kGet,    kDevice,      make_handler("GET /keep-awake", keep_awake_get_route));
  r.add("/keep-awake",                 kPut,    kDevice,      make_handler("PUT /keep-awake", keep_awake_put_route), json);
  r.add("/agents",                     kGet,    kDevice,      make_handler("GET /agents", agents_route));
  r.add("/mirror/info",                kGet,    kDevice,      make_handler("GET /mirror/info", mirror_info_route));
  r.add("/mirror/frame",               kGet,    kDevice,      make_handler("GET /mirror/frame", mirror_frame_route));
  r.add("/screencap/windows",          kGet,    kDevice,      make_handler("GET /screencap/windows", screencap_windows_route));
  r.add("/screencap/frame",            kGet,    kDevice,      make_handler("GET /screencap/frame", screencap_frame_route));
  r.add("/feedback",                   kPost,   kDevice,      feedback, json_body(json_shape<feedback::FeedbackBody>(), kFeedbackBodyLimit));
  r.add("/feedback/frame-hold",        kPost,   kDevice,      make_handler("POST /feedback/frame-hold", feedback_frame_hold_route), json_body(json_shape<feedback::FrameHoldBody>()));
  r.add("/admin/attention",            kGet,    kAdmin,       make_handler("GET /admin/attention", admin_attention_route));
  r.add("/admin/status",               kGet,    kAdmin,       make_handler("GET /admin/status", admin_status_route));
  r.add("/admin/devices/pair",         kPost,   kAdmin,       make_handler("POST /admin/devices/pair", admin_pair_route), bytes_body());
  r.add("/devices/register",           kPost,   kPairingCode, make_handler("POST /devices/register", devices_register_route), json);
  r.add("/devices/rotate",             kPost,   kDevice,      make_handler("POST /devices/rotate", device_rotate_route), json);
  r.add("/devices/me",                 kGet,    kDevice,      make_handler("GET /devices/me", device_me_route));
  r.add("/devices/me",                 kDelete, kDevice,      make_handler("DELETE /devices/me", device_unpair_route));
  r.add("/admin/devices/:id/role",     kPost,   kAdmin,       make_handler("POST /admin/devices/:id/role", admin_device_role_route), json);
  r.add("/admin/devices/:id/permissions", kPost, kAdmin,      make_handler("POST /admin/devices/:id/permissions", admin_device_permissions_route), json);
  r.add("/admin/devices/:id/block",    kPost,   kAdmin,       make_handler("POST /admin/devices/:id/block", admin_device_block_route), json);
  r.add("/admin/devices/:id",          kDelete, kAdmin,       make_handler("DELETE /admin/devices/:id", admin_device_revoke_route));
  r.add("/admin/devices/:id",          kPatch,  kAdmin,       make_handler("PATCH /admin/devices/:id", admin_device_rename_route), json);
  return r;
}

}  // namespace quarlo
