#include "capture/feedback_routes.h"

#include <exception>
#include <variant>

#include "attention/attention.h"
#include "auth/device_store.h"
#include "capture/feedback.h"
#include "capture/frame_store.h"
#include "foundation/audit.h"
#include "foundation/home.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "server/app_state.h"
#include "server/route_helpers.h"
#include "usage/usage.h"

namespace quarlo {
namespace {

using json::Json;
using namespace feedback;

bool sees_the_screen(const AuthedCaller& caller) {
  return caller.permissions.role == Role::kFull && caller.permissions.canCapture;
}

// The session's live hub when the caller may open the session.
std::optional<SessionInput> admitted_hub(AppState& state, const SessionAccess& sessions,
                                         const AuthedCaller& caller,
                                         const std::optional<std::string>& session) {
  if (!session || !state.device_pins || !sessions.hub) return std::nullopt;
  if (!device_may_open_session(*state.device_pins, caller, *session)) return std::nullopt;
  return sessions.hub(state, *session);
}

// Sessions nobody can open without the session services.
class NoPins final : public SessionDevicePins {
 public:
  bool session_refuses_all_devices(std::string_view) const override { return true; }
  bool device_admitted_by_pin(std::string_view, const std::optional<std::string>&) const override {
    return false;
  }
  bool device_passes_pin_cached(std::string_view,
                                const std::optional<std::string>&) const override {
    return false;
  }
};

}  // namespace

HttpResponse feedback_frame_hold_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  if (!sees_the_screen(std::get<AuthedCaller>(who))) {
    ErrorReply r = error_reply(403, "this device may not see the screen");
    r.body["code"] = "not_permitted";
    return r;
  }
  const auto& body = req.body_value<FrameHoldBody>();
  if (body.frame && is_frame_id(*body.frame) && hold_frame(*body.frame))
    return HttpResponse::json(200, Json{{"held", true}, {"ttlSec", 600}});
  return HttpResponse::json(200, Json{{"code", "frame_expired"}, {"held", false}});
}

HttpResponse feedback_route(AppState& state, Request& req, const SessionAccess& sessions) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const AuthedCaller& caller = std::get<AuthedCaller>(who);
  if (caller.permissions.role == Role::kView) return error_reply(403, "role: view-only device");

  const auto& body = req.body_value<FeedbackBody>();
  const std::string description(trim_space(body.description));
  if (description.empty()) return error_reply(400, "description required");
  if (description.size() > kMaxDescriptionBytes) return error_reply(400, "description too long");

  std::optional<DecodedPicture> picture;
  if (body.image && !trim_space(*body.image).empty()) {
    auto decoded = decode_picture(*body.image);
    if (!decoded) {
      if (decoded.error() == PictureError::kTooLarge) {
        ErrorReply r = error_reply(413, "The picture is too large to attach.");
        r.body["code"] = "image_too_large";
        return r;
      }
      ErrorReply r = error_reply(400, "The picture must be a PNG or JPEG.");
      r.body["code"] = "image_unsupported";
      return r;
    }
    picture = std::move(*decoded);
  }

  const std::optional<SessionInput> hub = admitted_hub(state, sessions, caller, body.session);
  const bool submit = body.submit.value_or(false);
  AttentionStore* store = state.attention.get();
  if (submit && hub) {
    // A check that fails counts as a prompt: better no note than one typed
    // into a question.
    bool open = true;
    try {
      open = store && prompt_is_open(*store, hub->session_id);
    } catch (const std::exception& e) {
      log_err(std::string("feedback: the prompt check failed: ") + e.what());
    }
    if (open) return prompt_open_reply(std::nullopt);
  }

  static const NoPins no_pins;
  const SessionDevicePins& pins =
      state.device_pins ? static_cast<const SessionDevicePins&>(*state.device_pins) : no_pins;
  const std::optional<std::string> frame =
      picture || !body.frame ? std::nullopt : body.frame;
  const ScreenshotOutcome shot =
      save_feedback_screenshot(pins, caller, body.session, picture, frame);

  auto queued = append_feedback_queue(now_iso8601(), body.source.value_or("preview"),
                                      description, body.target, shot.path);
  if (!queued) {
    log_err("feedback: could not save: " + queued.error());
    return error_reply(500, "Could not save your feedback. Try again.");
  }
  record_usage_event("feedback_sent");

  Delivery delivery;
  if (hub) {
    const std::string note = feedback_note_text(body.target, description, shot.path);
    if (submit) {
      try {
        delivery = store ? deliver_feedback_note(*store, sessions, *hub, note) : Delivery{true};
      } catch (const std::exception& e) {
        log_err(std::string("feedback: the delivery failed: ") + e.what());
        delivery = Delivery{true};
      }
      if (delivery.prompt_open) return prompt_open_reply(*queued);
    } else {
      delivery.delivered = hub->write(note);
    }
    if (store) attention_note_user_input(*store, hub->session_id);
  }

  record_audit_event(caller_actor(caller), role_name(caller.permissions.role), AuditKind::kFeedback,
                     body.session,
                     Json{{"screenshot", shot.path.has_value()},
                          {"target", body.target ? Json(*body.target) : Json(nullptr)}});

  Json reply{{"delivered", delivery.delivered},
             {"ok", true},
             {"queue", *queued},
             {"screenshot", shot.path ? Json(*shot.path) : Json(nullptr)}};
  if ((picture || body.frame) && !shot.path && shot.skipped)
    reply["screenshotSkipped"] = *shot.skipped;
  if (submit) {
    reply["submitted"] = delivery.submitted;
    if (delivery.delivered && !delivery.submitted) reply["submitReason"] = "not_agent";
  }
  return HttpResponse::json(200, reply);
}

}  // namespace quarlo
