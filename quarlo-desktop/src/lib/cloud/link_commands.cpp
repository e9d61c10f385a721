#include "quarlo-desktop/src/lib/cloud/link_commands.h"

#include <tuple>

#include "cloud/cloud_routes.h"
#include "cloud/machine_hash.h"
#include "cloud/reach_supervisor.h"
#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "lib/cloud_http.h"
#include "quarlo-desktop/src/lib/admin/admin_client.h"
#include "quarlo-desktop/src/lib/cloud/cloud_account.h"
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"
#include "quarlo-desktop/src/lib/opener.h"
#include "quarlo-desktop/src/lib/remote_access.h"

namespace quarlo::desktop {
namespace {

constexpr const char* kLinkFailedSentence = "This computer could not be linked to your account. Please try again.";

struct MintRequest {
  std::optional<std::string> label;
  std::string team_slug;
  static constexpr auto json_fields() {
    return std::tuple{json::field("label", &MintRequest::label), json::field("teamSlug", &MintRequest::team_slug)};
  }
};

// The relay follows the new link state; the command does not wait for it.
void start_remote_refresh(BlockingPool& pool, const DesktopContext& context) {
  pool.submit([context] { refresh_remote_access(context); });
}

}  // namespace

std::string mint_request_body(const std::optional<std::string>& label, const std::string& team_slug) {
  return json::encode(MintRequest{label, team_slug});
}

Result<std::string, CloudCallError> mint_server_link(const std::string& origin, const std::string& access_token,
                                                     const std::optional<std::string>& label,
                                                     const std::string& team_slug) {
  auto reply = build_cloud_client().send(CloudMethod::kPost, origin + "/api/native/server-links", access_token,
                                         mint_request_body(label, team_slug));
  if (!reply) return fail(cloud_error(kCloudNetwork, "mint failed: " + reply.error()));
  // Read whatever the status: a refusal may say why in "error".
  const json::Json body = json::parse_strict(reply->body).value_or(json::Json());
  if (reply->status < 200 || reply->status > 299) {
    std::string message = json::json_text_member(body, "error").value_or(kLinkFailedSentence);
    return fail(CloudCallError{std::string(reply->status == 403 ? kCloudAuth : kCloudNetwork), std::move(message),
                               std::nullopt});
  }
  if (auto token = json::json_text_member(body, "token")) return std::move(*token);
  return fail(cloud_internal_error("cloud did not return a server-link token"));
}

CloudLinkReply cloud_link_this_mac(DesktopServices& services, BlockingPool& pool, const DesktopContext& context,
                                   const std::string& team_slug, const std::optional<std::string>& label) {
  auto access = load_cloud_token();
  if (!access) return fail(cloud_error(kCloudAuth, "not signed in"));
  const std::string origin = cloud_base_url();
  auto minted = mint_server_link(origin, *access, label, team_slug);
  if (!minted) return fail(std::move(minted).error());

  const json::Json body = json::to_sorted(json::to_json(CloudLinkBody{std::move(*minted), origin}));
  auto linked = services.desktop_admin_send("POST", "/cloud/link", body);
  if (!linked) return fail(cloud_error_from_admin(linked.error()));

  // The old tunnel was claimed for the old link. What the claim brings is
  // the refresh's to use, not the command's.
  forget_tunnel_credentials();
  (void)claim_tunnel();
  start_remote_refresh(pool, context);
  return std::move(*linked);
}

CloudLinkReply cloud_unlink(DesktopServices& services, BlockingPool& pool, const DesktopContext& context) {
  auto unlinked = services.desktop_admin_send("DELETE", "/cloud/link", std::nullopt);
  if (!unlinked) return fail(cloud_error_from_admin(unlinked.error()));
  start_remote_refresh(pool, context);
  return std::move(*unlinked);
}

CloudLinkReply cloud_status(DesktopServices& services) {
  auto status = services.desktop_admin_get("/cloud/status", kAdminCallTimeout);
  if (!status) return fail(cloud_error_from_admin(status.error()));
  json::Json reply = std::move(*status);
  // The daemon in this process reads the very store this process does.
  if (services.bundled_server_running()) return reply;
  // The background service may be unable to open a link this process
  // reads (another store key): the page is told so.
  if (reply.is_object()) {
    const auto linked = reply.find("linked");
    const bool says_linked = linked != reply.end() && *linked == json::Json(true);
    if (!says_linked && read_secret(kCloudLinkSecret)) reply["unreadLink"] = true;
  }
  return reply;
}

std::string cloud_web_url(const std::string& origin, const std::string& path) {
  if (!path.empty() && path.front() == '/') return origin + path;
  return origin + "/" + path;
}

CloudLinkReply cloud_open_web(const std::string& path) {
  auto opened = open_with_default_handler(cloud_web_url(cloud_base_url(), path));
  if (!opened) return fail(cloud_internal_error("could not open browser: " + opened.error()));
  return json::Json(nullptr);
}

}  // namespace quarlo::desktop
