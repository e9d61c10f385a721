#include "server/request_gate.h"

#include "server/audit_refusals.h"
#include "auth/peer.h"
#include "auth/request_auth.h"
#include "foundation/settings.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

// A request replayed by our own end-to-end channel: the exact channel value
// and this process's relay marker in front of a relayed peer.
bool from_e2e_channel(const RequestHeaders& headers) {
  auto channel = find_header("x-quarlo-channel", headers);
  if (!channel || *channel != "e2e") return false;
  auto peer = header_text("x-quarlo-peer", headers);
  return peer && relay_peer_from_header(*peer).has_value();
}

// The first offered subprotocol, echoed so that the client's handshake
// succeeds and it sees the close frame.
std::optional<std::string> first_subprotocol(const RequestHeaders& headers) {
  auto offered = header_text("sec-websocket-protocol", headers);
  if (!offered) return std::nullopt;
  auto first = trim_space(offered->substr(0, offered->find(',')));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

}  // namespace

std::string gate_path(const Request& req) {
  std::string_view path = req.path;
  if (path.empty()) path = std::string_view(req.target).substr(0, req.target.find('?'));
  return path.empty() ? "/" : std::string(path);
}

std::optional<HttpResponse> relay_check(const Request& req) {
  const bool websocket = is_websocket_upgrade(req.headers);
  if (!refuse_plaintext_relay()) return std::nullopt;
  if (!is_loopback_peer(req.peer)) return std::nullopt;
  if (!has_forwarding_header(req.headers)) return std::nullopt;
  if (from_e2e_channel(req.headers)) return std::nullopt;
  const std::string path = gate_path(req);
  if (websocket ? path == "/e2e" : (path == "/health" || path == "/whoami")) return std::nullopt;

  log_err(std::string("tunnel: refused a plaintext ") + (websocket ? "ws_open" : "http_req") +
          " (relayPlaintext=refuse)");
  auto res = HttpResponse::json(426, e2e_required_body());
  if (websocket) {
    res.websocket_refusal = WebSocketRefusal{first_subprotocol(req.headers),
                                             kPolicyViolationClose,
                                             std::string(kE2eRequiredReason)};
  }
  return res;
}

std::optional<HttpResponse> admin_check(const Request& req) {
  if (!is_admin_path(gate_path(req))) return std::nullopt;
  if (is_direct_local_request(req.peer, req.headers)) return std::nullopt;
  return HttpResponse(admin_loopback_only_reply());
}

std::optional<RefusedRequest> refused_request_to_audit(const Request& req,
                                                       const HttpResponse& res) {
  if (res.status != 403) return std::nullopt;
  const auto& actor = req.ctx.actor();
  if (!actor) return std::nullopt;
  return RefusedRequest{actor->actor, actor->role, req.method, gate_path(req)};
}

HttpResponse request_gate(AppState&, Request& req, const Router::Next& next) {
  req.ctx = RequestContext::open_request();
  HttpResponse res;
  if (auto refused = relay_check(req)) {
    res = std::move(*refused);
  } else if (auto not_local = admin_check(req)) {
    res = std::move(*not_local);
  } else {
    res = next();
  }
  if (auto refused = refused_request_to_audit(req, res))
    audit_refused_request(refused->actor, refused->role, refused->method, refused->path);
  // The context ends with the answer: the connection task of an upgraded
  // WebSocket runs outside any request.
  req.ctx = RequestContext();
  return res;
}

json::Json e2e_required_body() {
  return json::Json{
      {"error", "e2e_required"},
      {"message", "this computer accepts only end-to-end encrypted remote connections"}};
}

}  // namespace quarlo
