// The page's commands for this computer's link to the signed-in account:
// `cloud_link_this_mac` (a server-link token minted at the cloud with the
// user's access token, handed to the daemon), `cloud_unlink`, `cloud_status`
// (the daemon's view, plus "unreadLink" when the background service cannot
// read a link this process can) and `cloud_open_web` (a page of the
// account site in the default browser).
//
// The link belongs to the daemon: the desktop only passes the minted token
// on through the admin client and never stores it. The access token goes
// to the cloud alone. Every body blocks (cloud calls of up to 15 s, admin
// calls of 4 s, the tunnel claim, the opener's verdict): run them on the
// runtime's blocking pool. After a link or an unlink the remote-access
// refresh is handed to `pool` and runs on after the reply.
#pragma once

#include <optional>
#include <string>

#include "lib/blocking_pool.h"
#include "lib/json_record.h"
#include "lib/result.h"
#include "quarlo-desktop/src/lib/cloud/cloud_error.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/desktop_services.h"

namespace quarlo::desktop {

using CloudLinkReply = Result<json::Json, CloudCallError>;

// The mint request's body: {"label","teamSlug"}, the label null when not
// given (an empty one is sent as "").
std::string mint_request_body(const std::optional<std::string>& label, const std::string& team_slug);

// POST {origin}/api/native/server-links with the access token as bearer:
// the minted server-link token, or the failure the page gets.
Result<std::string, CloudCallError> mint_server_link(const std::string& origin, const std::string& access_token,
                                                     const std::optional<std::string>& label,
                                                     const std::string& team_slug);

// The daemon's reply to the link route. Once the daemon took the link, the
// old tunnel's secrets go and a tunnel is claimed for the new link before
// the reply; the refresh of `context`'s remote access runs on `pool` after it.
CloudLinkReply cloud_link_this_mac(DesktopServices& services, BlockingPool& pool, const DesktopContext& context,
                                   const std::string& team_slug, const std::optional<std::string>& label);
// The daemon's reply to DELETE /admin/cloud/link; the refresh runs on `pool`.
CloudLinkReply cloud_unlink(DesktopServices& services, BlockingPool& pool, const DesktopContext& context);
// The daemon's reply to GET /admin/cloud/status, maybe with "unreadLink".
CloudLinkReply cloud_status(DesktopServices& services);

// The account site's page: the origin, then the path with one "/" between
// them, so the path can never change the host.
std::string cloud_web_url(const std::string& origin, const std::string& path);
// Null once the opener took the URL.
CloudLinkReply cloud_open_web(const std::string& path);

}  // namespace quarlo::desktop
