#include "preview/preview_routes.h"

#include <variant>

#include "lib/log.h"
#include "lib/utf8.h"
#include "preview/preview_proxy.h"
#include "preview/preview_rewrite.h"
#include "preview/preview_state.h"
#include "server/app_state.h"
#include "server/error_reply.h"
#include "server/listen.h"
#include "server/route_helpers.h"
#include "usage/usage.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::string_view kCouldNotStart = "Web preview could not start on your computer. Try again.";

}  // namespace

HttpResponse post_preview_token(AppState& state, Request& req) {
  auto who = authenticate_device(state, req, std::string_view("/preview-token"));
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  if (!caller.permissions.allows(PermissionFlag::kCanPreview))
    return role_not_permitted_reply(permission_label::kWebPreview);
  const auto& body = req.body_value<PreviewBody>();
  if (body.port == 0) return bad_request_reply("invalid port 0 (expected 1-65535)");

  PreviewState& preview = preview_state(state);
  // Pointed at the daemon's API the proxy would present phone traffic,
  // relayed traffic included, to the API as a loopback peer; pointed at
  // itself it would loop.
  if (preview.is_own_port(body.port) || body.port == preview_listen_port(state))
    return bad_request_reply("invalid port " + std::to_string(body.port) + " (Quarlo's own port)");

  // Retargets every token at once, also when the rest is refused.
  preview.target_port.store(body.port);

  std::optional<std::string> rewrite_host;
  if (body.rewriteOrigin) {
    const std::string_view given = trim_space(*body.rewriteOrigin);
    if (!given.empty()) {
      rewrite_host = parse_rewrite_host(given);
      if (!rewrite_host) return bad_request_reply("rewriteOrigin must be a host, e.g. example.local");
    }
  }

  std::uint16_t listener_port = 0;
  {
    // Held across the bind, so concurrent first requests start one listener.
    auto held = preview.lock_listener();
    listener_port = held.port();
    if (listener_port == 0) {
      auto started = start_preview_listener(preview, bind_host_from_env(false),
                                            preview_listen_port(state));
      if (!started) {
        log_err("preview: proxy could not start: " + started.error());
        return error_reply(503, kCouldNotStart);
      }
      listener_port = *started;
      publish_preview_listener(state, held, listener_port);
    }
  }

  record_usage_event("preview_opened");
  const std::string token = preview.issue_grant(std::move(rewrite_host));

  Json allow = Json::array();
  for (std::uint16_t p : kPreviewAllowPorts) allow.push_back(p);
  Json reply = Json::object();
  reply["allow"] = std::move(allow);
  reply["previewPort"] = listener_port;
  reply["previewTunnel"] = json::json_opt_string(public_preview_url(listener_port));
  reply["token"] = token;
  return HttpResponse::json(200, reply);
}

}  // namespace quarlo
