// Store files: written whole to a temporary name beside the target, flushed
// and renamed into place, so a crash never leaves half a file. A file that
// exists but cannot be read or parsed is copied aside before anything
// replaces it: nothing the user had is lost silently.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo {

// Writes `data` to a new temporary file beside `path` with `mode`, fsyncs it,
// renames it over `path` and fsyncs the folder. The temporary file is removed
// on failure. When `path` is a symbolic link the link itself is replaced.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode);

// The same for a file the user may have made a symbolic link (to keep it in
// another folder): links are followed and the rename happens beside the
// final target, so the link survives. An existing target keeps its
// permission bits; a new one gets `new_file_mode`.
Status write_file_through_links(const std::string& path, std::string_view data,
                                mode_t new_file_mode);

// Creates `path` with `data` complete or not at all and never replaces an
// existing file: the content is written and flushed under a temporary name,
// then hard-linked into place. False when `path` already existed (another
// writer won); the temporary file is removed in every case.
Result<bool> create_file_exclusive(const std::string& path, std::string_view data, mode_t mode);

// The process id in the name of a temporary file of the writers above
// (".<name>.tmp-<pid>-<8 hex digits>"); nothing for any other name. A
// process that died while writing leaves such a file behind.
std::optional<pid_t> atomic_temp_owner(std::string_view file_name);

// Renames without ever replacing what is at `to` (renameat2 with
// RENAME_NOREPLACE, or a checked rename where the file system lacks it).
// Fails with the system's "File exists" text when `to` is taken.
Status rename_no_replace(const std::string& from, const std::string& to);

// The file's bytes; nothing when it does not exist; an error for anything
// else (a folder, no permission, an I/O error).
Result<std::optional<std::string>> read_file(const std::string& path);

// Copies a damaged file to "<path>.damaged-<unix seconds>" (mode 0600) and
// writes one log line "<component>: <path> is damaged (<reason>); kept a copy
// at <copy>". Returns the copy's path.
Result<std::string> copy_aside_damaged(const std::string& path, std::string_view component,
                                       std::string_view reason);

// Why a store file's bytes are no store, or nothing when they are one.
using StoreCheck = std::function<std::optional<std::string>(const std::string& bytes)>;

// Replaces a store file with `data` (write_file_atomic). A file already
// there that `check` finds damaged is first copied aside (copy_aside_damaged
// with `component`); when that copy fails, the file is left as it is, one
// line "<component>: not saving over <path>: <why>" is logged and the write
// fails with that text.
Status replace_store_file(const std::string& path, std::string_view component,
                          std::string_view data, mode_t mode, const StoreCheck& check);

// Creates the folder and its parents; the last component gets `mode` when
// this call creates it.
Status make_dirs(const std::string& path, mode_t mode);

// The path with every symbolic link, "." and ".." resolved; nothing when it
// does not exist or cannot be resolved.
std::optional<std::string> canonical_path(const std::string& path);

// A path or file name that holds a NUL byte. The system reads a path only
// up to its first NUL, so such a text names another file than the one
// asked for; wherever outside input names a file it is refused with this
// one test, before any file system call, and never cut.
inline bool path_holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string path_join(std::string_view a, std::string_view b);
std::string parent_path(std::string_view p);
std::string file_name(std::string_view p);

}  // namespace quarlo
