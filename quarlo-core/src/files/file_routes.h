// The phone's file routes on single folders and files: listing a folder
// inside a session's folders (GET /fs/list), the folder picker for a new
// session (GET /fs/dirs), reading a file as text (GET /fs/read), an image's
// bytes (GET /fs/raw), replacing a file's content (POST /fs/write) and
// deleting a file (DELETE /fs/file). The operations are in file_ops.h.
//
// Each route: authenticate, read the query or body, the file request
// context and its refusals, the route's own permission, then the operation.
// Handlers run on the blocking pool; no state, no locks.
#pragma once

#include "server/router.h"

namespace quarlo {

class AppState;

HttpResponse fs_list_route(AppState& state, Request& req);
HttpResponse fs_dirs_route(AppState& state, Request& req);
HttpResponse fs_read_route(AppState& state, Request& req);
HttpResponse fs_raw_route(AppState& state, Request& req);
// Registered with the body shape json_shape<FsWriteBody>().
HttpResponse fs_write_route(AppState& state, Request& req);
HttpResponse fs_delete_route(AppState& state, Request& req);

}  // namespace quarlo
