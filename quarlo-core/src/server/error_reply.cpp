#include "server/error_reply.h"

namespace quarlo {

ErrorReply role_not_permitted_reply(std::string_view label) {
  return error_reply(403, "role: " + std::string(label) + " not permitted");
}

ErrorReply session_not_permitted_reply() {
  return error_reply(403, "role: session not permitted");
}

ErrorReply not_found_reply() { return error_reply(404, "not found"); }

ErrorReply path_required_reply() { return error_reply(400, "path required"); }

ErrorReply bad_request_reply(std::string_view text) { return error_reply(400, text); }

ErrorReply folder_outside_roots_reply() {
  return error_reply(403, "this session's folder is outside the allowed folders");
}

ErrorReply session_pin_failed_reply() {
  return error_reply(
      503, "Could not limit who can open this session, so it was not created. Please try again.");
}

std::optional<ErrorReply> check_session_name_length(std::size_t length) {
  if (length <= kMaxSessionNameLen) return std::nullopt;
  return error_reply(400, "that session name is too long: use 64 characters or fewer");
}

ErrorReply session_create_error_reply(const SessionEngineError& error) {
  if (error.is<SessionEngineError::Unavailable>()) {
    ErrorReply r = error_reply(503, error.text());
    r.body["code"] = "session_engine_unavailable";
    return r;
  }
  // The computer failed (out of descriptors, processes or memory): not the
  // caller's error, and worth trying again later.
  if (error.is<SessionEngineError::Io>()) return error_reply(503, error.text());
  return error_reply(400, error.text());
}

std::string folder_error_text(const SessionFolderError& error) { return error.message(); }

ErrorReply folder_error_reply(SessionFolderError error) {
  using Kind = SessionFolderError::Kind;
  switch (error.kind) {
    case Kind::kOutside: return error_reply(403, folder_error_text(error));
    case Kind::kFolderRequired: {
      ErrorReply r = error_reply(400, folder_error_text(error));
      r.body["code"] = "folder_required";
      return r;
    }
    case Kind::kTooMany:
    case Kind::kNotAFolder: break;
  }
  return error_reply(400, folder_error_text(error));
}

ErrorReply prompt_open_reply(const std::optional<std::string>& queue) {
  ErrorReply r = error_reply(
      409, "The agent is asking you something. Answer it first, then send your note again.");
  r.body["code"] = "prompt_open";
  r.body["submitted"] = false;
  if (queue) r.body["queue"] = *queue;
  return r;
}

ErrorReply already_paired_reply(std::string_view device_id, std::string_view label) {
  ErrorReply r = error_reply(409, "this device is already paired as '" + std::string(label) + "'");
  r.body["deviceId"] = std::string(device_id);
  r.body["alreadyPaired"] = true;
  return r;
}

ErrorReply slow_down_reply() { return error_reply(429, "slow down"); }

std::string FileError::log_text() const {
  switch (kind) {
    case Kind::kConflict: return "Conflict";
    case Kind::kDenied: return "Denied";
    case Kind::kNotFound: return "NotFound";
    case Kind::kReadOnly: return "ReadOnly";
    case Kind::kQuotaExceeded: return "QuotaExceeded";
    case Kind::kNotAnImage: return "NotAnImage";
    case Kind::kIsDirectory: return "IsDirectory";
    case Kind::kTooLarge: return "TooLarge";
    case Kind::kIo: return "Io(\"" + io_text + "\")";
  }
  return "Io(\"" + io_text + "\")";
}

ErrorReply file_error_reply(const FileError& error) {
  switch (error.kind) {
    case FileError::Kind::kConflict: return error_reply(409, "conflict: file changed on disk");
    case FileError::Kind::kDenied:
    case FileError::Kind::kNotFound: return not_found_reply();
    case FileError::Kind::kReadOnly: return error_reply(403, "writes are disabled");
    case FileError::Kind::kQuotaExceeded:
      return error_reply(507, "no room left for uploads on that computer");
    case FileError::Kind::kNotAnImage: return error_reply(415, "not an image");
    case FileError::Kind::kIsDirectory:
      return error_reply(400, "not a file: refusing to delete a directory");
    case FileError::Kind::kTooLarge: return error_reply(413, "file too large");
    case FileError::Kind::kIo: return error_reply(500, error.io_text);
  }
  return error_reply(500, error.io_text);
}

}  // namespace quarlo
