// The replies several routes of the daemon's HTTP API share, so each text
// has one home. The reply type itself is in lib/reply.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_record.h"
#include "lib/reply.h"
#include "foundation/roots.h"
#include "session_host/engine_error.h"

namespace quarlo {

// The labels of "role: {} not permitted": which permission a route found
// missing. A route that needs two tests "file browsing" first.
namespace permission_label {
inline constexpr std::string_view kFileBrowsing = "file browsing";
inline constexpr std::string_view kFileEditing = "file editing";
inline constexpr std::string_view kGitChanges = "git changes";
inline constexpr std::string_view kReadingHistory = "reading history";
inline constexpr std::string_view kNotifications = "notifications";
inline constexpr std::string_view kComputerSettings = "computer settings";
inline constexpr std::string_view kWebPreview = "web preview";
}  // namespace permission_label

// Session names are limited to this many bytes.
inline constexpr std::size_t kMaxSessionNameLen = 64;

// 403 "role: <label> not permitted".
ErrorReply role_not_permitted_reply(std::string_view label);
// 403 "role: session not permitted": the caller's allowed sessions leave
// the session out, or the route is closed to callers limited to some.
ErrorReply session_not_permitted_reply();
// 404 "not found": also what a session the caller may not see answers.
ErrorReply not_found_reply();
// 400 "path required".
ErrorReply path_required_reply();
// 400 with the given text.
ErrorReply bad_request_reply(std::string_view text);
// 403 "this session's folder is outside the allowed folders".
ErrorReply folder_outside_roots_reply();
// 503: the session was not created because its device pin failed.
ErrorReply session_pin_failed_reply();
// Nothing for a length up to 64, else the 400 reply.
std::optional<ErrorReply> check_session_name_length(std::size_t length);
// 503 with code "session_engine_unavailable" for the unavailable engine,
// 503 with the error's text when the computer failed to start it (an I/O
// or system error), 400 with the error's text for every other kind.
ErrorReply session_create_error_reply(const SessionEngineError& error);
// A refused session folder: the folder rules' own error, with its text as
// `error`. Outside answers 403; folder required 400 with code
// "folder_required"; the others 400.
using SessionFolderError = RootsError;
std::string folder_error_text(const SessionFolderError& error);
ErrorReply folder_error_reply(SessionFolderError error);
// 409 with code "prompt_open" and "submitted" false; "queue" only when given.
ErrorReply prompt_open_reply(const std::optional<std::string>& queue);
// 409 "this device is already paired as '<label>'", with "deviceId" and
// "alreadyPaired" true.
ErrorReply already_paired_reply(std::string_view device_id, std::string_view label);
// 429 "slow down": too many keep-awake changes in a minute.
ErrorReply slow_down_reply();
// The reply to a patch that touches settings an administrator locked comes
// with the administrator policy.

// The failure of a file operation of the file browser and uploads.
struct FileError {
  enum class Kind {
    kConflict,
    kDenied,
    kNotFound,
    kReadOnly,
    kQuotaExceeded,
    kNotAnImage,
    kIsDirectory,
    kTooLarge,
    kIo,
  };
  Kind kind = Kind::kIo;
  std::string io_text;  // only for kIo

  static FileError of(Kind k) { return FileError{k, {}}; }
  static FileError io(std::string text) { return FileError{Kind::kIo, std::move(text)}; }
  // The kind's name for log lines; Io as `Io("<text>")`.
  std::string log_text() const;
  bool operator==(const FileError&) const = default;
};

// One table of statuses and texts for every kind. A refused path answers
// exactly like a missing one, so a caller cannot tell them apart.
ErrorReply file_error_reply(const FileError& error);

}  // namespace quarlo
