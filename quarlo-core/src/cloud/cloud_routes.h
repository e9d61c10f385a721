// The admin cloud routes: read the link and what the cloud last said about
// it, link with a token, and unlink (telling the cloud first, so it can
// release this computer's seat). Thin: the work is in cloud/cloud_link.h and
// foundation/cloud_notices.h.
#pragma once

#include <string>
#include <tuple>

#include "lib/json_record.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The body of POST /admin/cloud/link. `url` must not be empty but is not
// used: a link always carries the built-in cloud address.
struct CloudLinkBody {
  std::string token;
  std::string url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("token", &CloudLinkBody::token),
                      json::field("url", &CloudLinkBody::url)};
  }
};

// GET /admin/cloud/status: {accountSuspended, linked, needsRelink,
// needsUpdate, url when linked}; the records are null when not linked.
HttpResponse admin_cloud_status_route(AppState& state, Request& req);
// POST /admin/cloud/link: {ok}; 400 "url and token required".
HttpResponse admin_cloud_link_route(AppState& state, Request& req);
// DELETE /admin/cloud/link: {ok, seat_released}; the local link always goes.
HttpResponse admin_cloud_unlink_route(AppState& state, Request& req);

}  // namespace quarlo
