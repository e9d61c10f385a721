#include "cloud/cloud_routes.h"

#include "cloud/cloud_linking.h"
#include "foundation/cloud_notices.h"
#include "lib/cloud_http.h"
#include "server/error_reply.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

using json::Json;

Json record_json(const std::optional<NeedsRelink>& r) {
  if (!r) return nullptr;
  Json out{{"since", r->since}, {"via", r->via}};
  if (r->reason) out["reason"] = *r->reason;
  return out;
}

// The cloud frees this computer's seat; true only on a 2xx in time.
bool release_seat(const CloudLink& link) {
  auto answer = cloud_request({.method = CloudMethod::kDelete,
                               .url = link.url + "/api/native/server-links/self",
                               .bearer = link.token,
                               .timeout = std::chrono::seconds(5)});
  return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace

HttpResponse admin_cloud_status_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  auto link = load_cloud_link();
  if (!link) {
    return HttpResponse::json(200, Json{{"accountSuspended", nullptr}, {"linked", false},
                                        {"needsRelink", nullptr}, {"needsUpdate", nullptr}});
  }
  const AccountNotice notice = load_account_notice();
  return HttpResponse::json(200, Json{{"accountSuspended", record_json(notice.accountSuspended)},
                                      {"linked", true},
                                      {"needsRelink", record_json(load_needs_relink())},
                                      {"needsUpdate", record_json(notice.needsUpdate)},
                                      {"url", link->url}});
}

HttpResponse admin_cloud_link_route(AppState& state, Request& req) {
  const auto& body = req.body_value<CloudLinkBody>();
  if (auto refused = require_admin(state, req)) return *refused;
  std::string_view url = body.url;
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty() || body.token.empty()) return bad_request_reply("url and token required");
  link_cloud(body.token);
  return HttpResponse::json(200, Json{{"ok", true}});
}

HttpResponse admin_cloud_unlink_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  bool released = false;
  if (auto link = load_cloud_link()) released = release_seat(*link);
  unlink_cloud();
  return HttpResponse::json(200, Json{{"ok", true}, {"seat_released", released}});
}

}  // namespace quarlo
