// The web preview's routes for phones. POST /preview-token points the one
// preview at a local port, makes sure the daemon's single preview listener
// runs (bound on the daemon's listen address at the first call, never
// rebound) and hands out a short-lived token with the listener's port.
// Handlers run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "lib/json_record.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The body of POST /preview-token.
struct PreviewBody {
  std::uint16_t port = 0;
  std::optional<std::string> rewriteOrigin;

  static constexpr auto json_fields() {
    return std::tuple{json::field("port", &PreviewBody::port),
                      json::optional_field("rewriteOrigin", &PreviewBody::rewriteOrigin)};
  }
};

// The ports a phone is offered first, the same in every answer.
inline constexpr std::uint16_t kPreviewAllowPorts[] = {3000, 3001, 4200, 4321, 5173, 8000, 8080};

// POST /preview-token: 200 {allow, previewPort, previewTunnel, token}.
HttpResponse post_preview_token(AppState& state, Request& req);

}  // namespace quarlo
