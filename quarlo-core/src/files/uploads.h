// Files a phone handed to a session live under the data directory's
// `uploads` folder, one folder per session id, never in the session's own
// folders. Here: storing an upload under a clean, unique name within a size
// limit and a per-session quota, listing a session's uploads, removing one
// or all of them (also when the session ends), and the three phone routes.
//
// Links are never followed: the uploads folder and a session's folder must
// be real folders, entries are examined and removed as themselves, and an
// upload is created exclusively, so no earlier file is ever replaced. One
// process-wide lock (uploads_lock) is held from an upload's quota sum to the
// close of its file, and by the sweep while it thins or removes one session
// folder, so two uploads never pass the quota together or take one name,
// and no upload lands in a folder that is being removed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"
#include "server/error_reply.h"
#include "server/router.h"

struct stat;

namespace quarlo {

class AppState;

// One upload's body; the route table refuses a larger one before the handler.
inline constexpr std::uint64_t kMaxUploadBytes = kUploadBodyLimit;
// What a session's folder may hold, the new upload included.
inline constexpr std::uint64_t kUploadQuotaBytes = 262144000;

struct Upload {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // Unix milliseconds; 0 when unknown
};

// `<data dir>/uploads`.
std::string uploads_dir();

std::mutex& uploads_lock();

// `name` in the folder `dir` (AT_FDCWD: a path) is a folder itself, not a
// link to one.
bool is_real_folder_at(int dir, const std::string& name);
// Opens it for reading its entries, never through a link; invalid on
// failure, with errno set.
UniqueFd open_folder_at(int dir, const std::string& name);
// The names of an open folder's entries other than "." and ".."; the errno
// of a failure.
Result<std::vector<std::string>, int> folder_entry_names(int dir);
// Removes from the folder `id` in `top` every file and link (never a
// folder, never a link's target) that `goes` picks, then the folder itself
// when it is empty; answers how many went. The caller holds uploads_lock.
std::size_t empty_and_remove_folder(int top, const std::string& id,
                                    const std::function<bool(const struct stat&)>& goes);

// The stored form of a file name: other characters become "_", leading dots
// go, at most 120 characters. Denied for names that are empty, ".", "..",
// all dots, or hold a slash, a backslash or a NUL.
Result<std::string, FileError> clean_upload_name(std::string_view name);

// The prefix of names stored now: the UTC time with ":" and "." as "-".
std::string upload_prefix();

// Stores `content` as "<prefix>-<clean name>" in the session's folder under
// `folder` (a number before the extension when the name is taken); answers
// the stored file's absolute path.
Result<std::string, FileError> save_upload(const std::string& folder, std::string_view session_id,
                                           std::string_view name, std::string_view content,
                                           std::string_view prefix);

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

// POST /fs/upload, GET /fs/uploads, DELETE /fs/uploads.
HttpResponse fs_upload_route(AppState& state, Request& req);
HttpResponse fs_uploads_list_route(AppState& state, Request& req);
HttpResponse fs_uploads_delete_route(AppState& state, Request& req);

}  // namespace quarlo
