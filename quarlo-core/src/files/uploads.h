// Files a phone handed to a session live under the data directory's
// `uploads` folder, one folder per session id. Here: listing a session's
// uploads and removing one or all of them (also when the session ends).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/error_reply.h"
#include "lib/result.h"
#include "server/router.h"

namespace quarlo {

struct Upload {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // Unix milliseconds; 0 when unknown
};

// `<data dir>/uploads`.
std::string uploads_dir();

// The stored form of a file name: other characters become "_", leading dots
// go, at most 120 characters. Denied for names that are empty, ".", "..",
// all dots, or hold a slash or backslash.
Result<std::string, FileError> clean_upload_name(std::string_view name);

// 404 for an invalid id; 200 {"files": [...], "session"} oldest first.
HttpResponse list_uploads(std::string_view session_id);

// Removes the named upload, or all of them; audits `fs-delete` on success
// and answers 200 {"ok": true, "removed"}.
HttpResponse remove_uploads(std::string_view session_id, const std::optional<std::string>& name,
                            std::string_view actor, bool via_admin);

// Removes a session's uploads (files and links; folders stay) and then its
// folder when empty. The count removed, or Denied for an invalid id.
Result<std::size_t, FileError> remove_session_uploads(const std::string& folder,
                                                      std::string_view session_id);

}  // namespace quarlo
