// A phone's view of a waiting prompt and its one-tap answer: GET
// /sessions/:id/prompt (the prompt in structured form, 204 when none waits)
// and POST /session/reply (keys typed into the session, only while the named
// prompt is still shown, and only once).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/json_record.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// The most bytes a reply types.
inline constexpr std::size_t kMaxReplyKeyBytes = 64;

struct ReplyBody {
  std::string session;
  std::string keys;
  std::optional<std::string> promptId;  // null reads as absent
  static constexpr auto json_fields() {
    return std::tuple{json::field("session", &ReplyBody::session),
                      json::field("keys", &ReplyBody::keys),
                      json::optional_field("promptId", &ReplyBody::promptId)};
  }
};

// 16 lowercase hexadecimal digits.
bool is_prompt_id(std::string_view text);

HttpResponse session_prompt_route(AppState& state, Request& req);
// Registered with the body shape json_shape<ReplyBody>().
HttpResponse session_reply_route(AppState& state, Request& req);

}  // namespace quarlo
