// Feedback notes: a phone's short note about what it was shown, with a
// picture, for the agent of a session. Every accepted note is appended to
// FEEDBACK_QUEUE.md in the data directory (nothing is lost when no agent can
// take it), its picture is stored among the session's uploads, and the note
// is typed into the session's terminal; Enter is pressed only on request,
// only for a known agent in the terminal's foreground, and never while the
// agent is asking the user something.
//
// Its own namespace: lib/picture.h already has a decode_picture for pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

class AppState;
class AttentionStore;
class SessionDevicePins;
struct AuthedCaller;

namespace feedback {

inline constexpr std::size_t kMaxDescriptionBytes = 4000;
// The base64 text after a data URL's header, and what it decodes to.
inline constexpr std::size_t kMaxPictureText = 11184815;
inline constexpr std::size_t kMaxPictureBytes = 8388608;
inline constexpr std::uint32_t kMaxNoteSide = 4096;
inline constexpr std::uint64_t kMaxNotePixels = 16777216;
// The prompt check's windows, in lines: fresh screen text and kept output.
inline constexpr std::size_t kScreenWindow = 60;
inline constexpr std::size_t kKeptWindow = 18;

inline constexpr std::string_view kNotePrefix = "[phone feedback] ";
inline constexpr std::string_view kQueueFile = "FEEDBACK_QUEUE.md";

// The body of POST /feedback/frame-hold.
struct FrameHoldBody {
  std::optional<std::string> frame;
  static constexpr auto json_fields() {
    return std::tuple{json::field("frame", &FrameHoldBody::frame)};
  }
};

// The body of POST /feedback; optional texts may be null.
struct FeedbackBody {
  std::optional<std::string> target;
  std::string description;
  std::optional<std::string> image;
  std::optional<std::string> session;
  std::optional<std::string> frame;
  std::optional<std::string> source;
  std::optional<bool> submit;
  static constexpr auto json_fields() {
    return std::tuple{json::field("target", &FeedbackBody::target),
                      json::field("description", &FeedbackBody::description),
                      json::field("image", &FeedbackBody::image),
                      json::field("session", &FeedbackBody::session),
                      json::field("frame", &FeedbackBody::frame),
                      json::field("source", &FeedbackBody::source),
                      json::field("submit", &FeedbackBody::submit)};
  }
};

// 32 hexadecimal digits, either case (the store itself issues lower case
// only, so an upper-case id passes here and is then not found).
bool is_frame_id(std::string_view id);

struct DecodedPicture {
  std::string bytes;
  std::string ext;  // "png" or "jpg"
};

enum class PictureError { kUnsupported, kTooLarge };

// A data URL of a PNG or JPEG in base64 ("image/png" or "image/jpeg"
// exactly), or bare base64; strict base64. The size is read from the PNG
// header or the JPEG's start-of-frame marker, every read checked against
// the data's end.
Result<DecodedPicture, PictureError> decode_picture(std::string_view image);

// The picture's fate: saved under `path`, skipped for the reason `skipped`
// ("not_permitted", "frame_expired", "no_session", "no_room",
// "save_failed"), or neither when no picture or frame was given.
struct ScreenshotOutcome {
  std::optional<std::string> path;
  std::optional<std::string> skipped;
};

// A decoded picture wins over the frame. Stored through the uploads of the
// session as "<stamp>-feedback.<ext>".
ScreenshotOutcome save_feedback_screenshot(const SessionDevicePins& pins,
                                           const AuthedCaller& caller,
                                           const std::optional<std::string>& session,
                                           const std::optional<DecodedPicture>& picture,
                                           const std::optional<std::string>& frame);

// `<data dir>/FEEDBACK_QUEUE.md`.
std::string feedback_queue_path();

// One entry appended in a single write (the file is only ever appended to);
// the folder is made when missing and set to 0700, the file created 0600.
// The queue path, or the error's text.
Result<std::string, std::string> append_feedback_queue(std::string_view time,
                                                       std::string_view source,
                                                       std::string_view description,
                                                       const std::optional<std::string>& target,
                                                       const std::optional<std::string>& screenshot);

// The one-line note typed into the session, with its prefix; control
// characters become spaces.
std::string feedback_note_text(const std::optional<std::string>& target,
                               std::string_view description,
                               const std::optional<std::string>& screenshot);

// What feedback needs of the live terminal channel and of session
// management. Both include this folder, so the route table binds them
// (daemon/server.h: feedback_session_access).
struct SessionInput {
  std::string session_id;
  // The hub's writer of typed input (serialized with its other writers);
  // true when every byte was written.
  std::function<bool(std::string_view)> write;
};
struct Foreground {
  std::uint32_t pgid = 0;  // 0: the host named none
  bool bracketed_paste = false;
};
struct SessionAccess {
  // The session's live hub; nothing when it has none or its stream ended.
  std::function<std::optional<SessionInput>(AppState&, std::string_view)> hub;
  // The foreground process group of the session's terminal, from its host;
  // nothing when the host cannot be asked.
  std::function<std::optional<Foreground>(std::string_view)> foreground;
  // The agent an argument vector runs (claude, codex, ...), or nothing.
  std::function<std::optional<std::string>(const std::vector<std::string>&)> agent_of_argv;
};

// The agent running in the foreground of the session's terminal (its
// process group leader's argument vector), and whether the terminal has
// bracketed paste on.
struct FrontAgent {
  std::optional<std::string> kind;
  bool bracketed_paste = false;
};
FrontAgent front_agent_kind(const SessionAccess& sessions, std::string_view session_id);

// Whether the session's agent asks the user something now. Captures the
// screen through the store's hook without the lock, so it blocks. When the
// answer is no, `while_closed` runs before the store's lock of the final
// look is released.
bool prompt_is_open(AttentionStore& store, std::string_view session_id,
                    const std::function<void()>& while_closed = {});

struct Delivery {
  bool prompt_open = false;
  bool delivered = false;
  bool submitted = false;
};

// A submitted note: checked, the agent in front looked up and the note
// written, all under one hold of the store's lock. With an agent: bracketed
// paste when the terminal has it on, then a carriage return, in one write.
Delivery deliver_feedback_note(AttentionStore& store, const SessionAccess& sessions,
                               const SessionInput& hub, std::string_view note);

}  // namespace feedback
}  // namespace quarlo
