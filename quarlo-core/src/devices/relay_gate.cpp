#include "devices/relay_gate.h"

#include "lib/log.h"
#include "server/request_gate.h"

namespace quarlo {
namespace {

constexpr std::string_view kPreviewSurface = "preview";

// The path of a frame's url: up to the first "?" or "#".
std::string_view url_path(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

bool plaintext_frame_allowed(const InnerFrame& frame, bool refuse) {
  if (!refuse) return true;
  if (const auto* req = std::get_if<HttpReq>(&frame)) {
    if (req->surface == kPreviewSurface) return true;
    const std::string_view path = url_path(req->url);
    return path == "/health" || path == "/whoami";
  }
  if (const auto* open = std::get_if<WsOpen>(&frame)) {
    if (open->surface == kPreviewSurface) return true;
    return url_path(open->url) == "/e2e";
  }
  return true;
}

std::optional<OuterFrame> refuse_plaintext_frame(InnerFrame frame) {
  const std::string_view kind = std::holds_alternative<HttpReq>(frame) || std::holds_alternative<WsOpen>(frame)
                                    ? frame_kind(frame)
                                    : std::string_view("frame");
  log_err("relay: refused a plaintext " + std::string(kind) + " (relayPlaintext=refuse)");
  if (auto* req = std::get_if<HttpReq>(&frame))
    return http_res_json(std::move(req->reqId), 426, e2e_required_body());
  if (auto* open = std::get_if<WsOpen>(&frame))
    return WsCloseOut{std::move(open->streamId), kPolicyViolationClose, std::string(kE2eRequiredReason)};
  return std::nullopt;
}

}  // namespace quarlo
