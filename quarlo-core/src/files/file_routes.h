// The phone's file browser: listing a folder inside a session's folders
// (GET /fs/list) and the folder picker for a new session (GET /fs/dirs).
//
// Handlers run on the blocking pool; every file-system access goes through
// the path guard (path_guard.h) and opens what it resolved with
// open_resolved. No state, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "server/error_reply.h"
#include "server/router.h"

namespace quarlo {

class AppState;

// One directory entry of a listing, examined without following links (a
// link to a folder is a "file" with the link's own size and time).
struct Entry {
  std::string name;  // not UTF-8: one U+FFFD per maximal invalid subpart
  bool dir = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix milliseconds; 0 when unknown
  bool operator==(const Entry&) const = default;
};

// The entries of a folder inside `root`, directories first, then by name
// byte by byte; the data directory is never listed. NotFound for anything
// that cannot be opened as a folder.
Result<std::vector<Entry>, FileError> list_folder(std::string_view root, std::string_view path);

// GET /fs/list, GET /fs/dirs.
HttpResponse fs_list_route(AppState& state, Request& req);
HttpResponse fs_dirs_route(AppState& state, Request& req);

}  // namespace quarlo
