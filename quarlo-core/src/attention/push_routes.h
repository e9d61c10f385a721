// The push routes: a paired phone with the notifications permission hands
// the daemon its push token, drops it, and asks whether pushes can be
// delivered at all. The tokens live in push_tokens.h; these routes write no
// audit entry and no log line.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "lib/json_record.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The body of POST /push/register. "deviceId" is read only to refuse a
// value of the wrong type: a token always belongs to the calling device.
struct PushRegisterBody {
  std::string token;
  std::string platform;  // empty: "ios"
  std::optional<std::string> deviceId;

  static constexpr auto json_fields() {
    return std::tuple{json::field("token", &PushRegisterBody::token),
                      json::optional_field("platform", &PushRegisterBody::platform),
                      json::field("deviceId", &PushRegisterBody::deviceId)};
  }
};

// The body of POST /push/unregister.
struct PushUnregisterBody {
  std::string token;

  static constexpr auto json_fields() {
    return std::tuple{json::field("token", &PushUnregisterBody::token)};
  }
};

// POST /push/register: 200 {count, ok}.
HttpResponse push_register_route(AppState& state, Request& req);
// POST /push/unregister: 200 {ok}, whether or not the token was stored.
HttpResponse push_unregister_route(AppState& state, Request& req);
// GET /push/status: 200 {configured, registered}.
HttpResponse push_status_route(AppState& state, Request& req);

}  // namespace quarlo
