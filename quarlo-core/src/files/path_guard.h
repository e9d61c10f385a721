// The path guard: where a path that a phone names inside a session folder
// lands on disk. Symbolic links are resolved, the result never leaves the
// folder, and it never reaches the data directory (~/.quarlo), whether by its
// name, by a link, by the folder under another name or by a hard link of a
// file stored there.
//
// Plain synchronous functions without state or locks; they run on the
// handler's thread of the blocking pool. Paths are compared and cut
// component by component: repeated "/" collapse, "." components are ignored,
// a trailing "/" changes nothing, and ".." is never folded as text (it is
// dropped only from the part of a path that does not exist yet). "\" is an
// ordinary character.
//
// The guard's answer is only as current as its last test. Every file route
// therefore opens what it resolved through open_resolved, which refuses any
// link and any file other than the one examined, so a link or file swapped
// in after the check can never carry a read, a listing or a write elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"
#include "server/error_reply.h"

struct stat;

namespace quarlo {

// A file's device and inode numbers.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The data directory as the guard sees it; not cached, so a data directory
// made or moved while the daemon runs is guarded from the next request on.
struct DataDirIdentity {
  std::string path;                 // ~/.quarlo, canonical when that works
  std::optional<FileIdentity> id;   // when it exists
};
DataDirIdentity data_dir_identity();

// A location the guard let through.
struct ResolvedPath {
  std::string path;  // absolute; its existing part holds no symbolic link
  // The device and inode examined, when the location existed, and its type
  // and permission bits (st_mode).
  std::optional<FileIdentity> identity;
  mode_t mode = 0;
  // The folder that holds it, as examined.
  std::optional<FileIdentity> parent_identity;
};

// The relative path inside the canonical root: Io when the root cannot be
// made canonical, NotFound when the existing part of the path cannot,
// Denied when it lies outside the root or reaches the data directory.
Result<ResolvedPath, FileError> resolve_in_root(std::string_view root, std::string_view relative);

// An entry acted on itself (deleted, discarded): its folder resolved, its
// final name not, so a symbolic link is named rather than its target.
struct ResolvedEntry {
  ResolvedPath parent;
  std::string name;
  std::string path() const;
};
// Denied for a path with no final name, or one that is "." or "..".
Result<ResolvedEntry, FileError> resolve_entry_in_root(std::string_view root,
                                                       std::string_view relative);

// Opens what the guard resolved, with O_CLOEXEC and O_NONBLOCK added (a FIFO
// swapped in never blocks the open) and no symbolic link followed anywhere
// in the path; NotFound unless the open file is the one the guard examined.
// `opened`, when given, receives the open file's metadata.
Result<UniqueFd, FileError> open_resolved(const ResolvedPath& resolved, int flags,
                                          struct stat* opened = nullptr);
// The folder holding what the guard resolved, opened the same way, and
// NotFound unless it is the very folder the guard examined: where a file is
// replaced by a rename inside that folder.
Result<UniqueFd, FileError> open_resolved_parent(const ResolvedPath& resolved);

// The identity in a file's metadata.
FileIdentity identity_of(const struct stat& st);

// The hard-link search: depth first through `folder`, never entering
// folders named "uploads", looking at entries without following links. One
// unit of the budget per entry read; entries that cannot be read are
// skipped.
enum class TreeSearch { kAbsent, kFound, kBudgetSpent };
inline constexpr std::size_t kHardLinkSearchBudget = 4096;
TreeSearch tree_holds_file(const std::string& folder, FileIdentity file,
                           std::size_t budget = kHardLinkSearchBudget);

// The components of a path: empty ones and "." dropped, ".." kept.
std::vector<std::string_view> path_components(std::string_view path);
// The part of `path` below `base` ("" for the base itself), compared
// component by component; nothing when `path` lies elsewhere.
std::optional<std::string> path_below(std::string_view base, std::string_view path);

}  // namespace quarlo
