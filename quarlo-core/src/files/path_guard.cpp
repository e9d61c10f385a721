#include "files/path_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/home.h"
#include "lib/files.h"

namespace quarlo {
namespace {

FileError denied() { return FileError::of(FileError::Kind::kDenied); }
FileError not_found() { return FileError::of(FileError::Kind::kNotFound); }

std::optional<struct stat> stat_following(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string join_components(const std::vector<std::string_view>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "/" : out;
}

bool components_within(const std::vector<std::string_view>& base,
                       const std::vector<std::string_view>& path) {
  return path.size() >= base.size() && std::equal(base.begin(), base.end(), path.begin());
}

// Whether a folder's entries carry inode numbers its files report: true of
// ordinary file systems, not of a merged (overlay) one, whose listing may
// give other numbers than stat.
bool listing_inodes_are_stat_inodes(int folder) {
  struct statfs fs {};
  if (::fstatfs(folder, &fs) != 0) return false;
  return fs.f_type != OVERLAYFS_SUPER_MAGIC;
}

// Depth first; `budget` is shared by the whole search. The listing already
// gives each entry's type and inode number, so only an entry that could be
// the file (a regular file of that number, or one of unknown type) is
// examined with a stat.
TreeSearch search_folder(UniqueFd folder, FileIdentity file, std::size_t& budget) {
  const bool trust_listing = listing_inodes_are_stat_inodes(folder.get());
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) return TreeSearch::kAbsent;
  folder.release();
  std::vector<std::string> subfolders;
  TreeSearch found = TreeSearch::kAbsent;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) {
      found = TreeSearch::kBudgetSpent;
      break;
    }
    --budget;
    const unsigned char type = trust_listing ? e->d_type : static_cast<unsigned char>(DT_UNKNOWN);
    if (type == DT_DIR) {
      // Uploads are meant to be reachable; they are also the folder a phone
      // fills, so searching them would let a phone spend the budget.
      if (name != "uploads") subfolders.emplace_back(name);
      continue;
    }
    if (type != DT_UNKNOWN && (type != DT_REG || e->d_ino != file.ino)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name != "uploads") subfolders.emplace_back(name);
    } else if (identity_of(st) == file) {
      found = TreeSearch::kFound;
      break;
    }
  }
  for (const auto& name : subfolders) {
    if (found != TreeSearch::kAbsent) break;
    UniqueFd sub(::openat(::dirfd(dir), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) found = search_folder(std::move(sub), file, budget);
  }
  ::closedir(dir);
  return found;
}

// Steps 5 to 8 of the guard on a canonical result.
Result<void, FileError> check_data_dir(const std::string& result,
                                       const std::optional<struct stat>& target) {
  const DataDirIdentity dd = data_dir_identity();
  const auto result_parts = path_components(result);
  if (components_within(path_components(dd.path), result_parts)) return fail(denied());
  if (!dd.id) return {};
  // The data directory under another name (a bind mount, say).
  for (std::size_t n = result_parts.size() + 1; n-- > 0;) {
    auto st = stat_following(join_components(result_parts, n));
    if (st && identity_of(*st) == *dd.id) return fail(denied());
  }
  // A hard link of a file stored there.
  if (target && S_ISREG(target->st_mode) && target->st_nlink >= 2 &&
      static_cast<std::uint64_t>(target->st_dev) == dd.id->dev &&
      tree_holds_file(dd.path, identity_of(*target)) != TreeSearch::kAbsent)
    return fail(denied());
  return {};
}

// Opens an absolute path without following any symbolic link in it.
Result<UniqueFd, FileError> open_no_links(const std::string& path, int flags) {
  flags |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  // The guard's result holds no link by construction, so refusing every
  // link refuses nothing legitimate.
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))  // an older kernel, or a filter
    fd = ::open(path.c_str(), flags | O_NOFOLLOW);
  if (fd < 0) return fail(not_found());
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

std::optional<std::string> path_below(std::string_view base, std::string_view path) {
  const auto b = path_components(base);
  const auto p = path_components(path);
  if (!components_within(b, p)) return std::nullopt;
  std::string out;
  for (std::size_t i = b.size(); i < p.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(p[i]);
  }
  return out;
}

DataDirIdentity data_dir_identity() {
  const std::string raw = path_join(home_dir(), ".quarlo");
  DataDirIdentity out{canonical_path(raw).value_or(raw), std::nullopt};
  if (auto st = stat_following(out.path)) out.id = identity_of(*st);
  return out;
}

Result<ResolvedPath, FileError> resolve_in_root(std::string_view root, std::string_view relative) {
  if (path_holds_nul(relative)) return fail(denied());
  errno = 0;
  auto canonical_root = canonical_path(std::string(root));
  if (!canonical_root) return fail(FileError::io(errno_text(errno ? errno : ENOENT)));

  std::string target_text = *canonical_root;
  if (!relative.empty() && relative != ".") {
    while (relative.starts_with('/')) relative.remove_prefix(1);
    target_text = path_join(target_text, relative);
  }
  const auto target = path_components(target_text);

  // The deepest existing ancestor, remembering the names below it.
  std::vector<std::string_view> missing;
  std::size_t n = target.size();
  while (n > 0 && !stat_following(join_components(target, n))) {
    if (target[n - 1] != "..") missing.push_back(target[n - 1]);
    --n;
  }
  auto existing = canonical_path(join_components(target, n));
  if (!existing) return fail(not_found());
  std::string result = *existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) result = path_join(result, *it);

  if (!components_within(path_components(*canonical_root), path_components(result)))
    return fail(denied());
  const auto st = stat_following(result);
  if (auto checked = check_data_dir(result, st); !checked) return fail(checked.error());
  ResolvedPath out{std::move(result), std::nullopt, 0, std::nullopt};
  if (st) {
    out.identity = identity_of(*st);
    out.mode = st->st_mode;
  }
  if (auto parent = stat_following(parent_path(out.path))) out.parent_identity = identity_of(*parent);
  return out;
}

std::string ResolvedEntry::path() const { return path_join(parent.path, name); }

Result<ResolvedEntry, FileError> resolve_entry_in_root(std::string_view root,
                                                       std::string_view relative) {
  if (path_holds_nul(relative)) return fail(denied());
  while (relative.starts_with('/')) relative.remove_prefix(1);
  while (relative.ends_with('/')) relative.remove_suffix(1);
  const auto slash = relative.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(denied());
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
  auto resolved = resolve_in_root(root, parent);
  if (!resolved) return fail(resolved.error());
  return ResolvedEntry{std::move(*resolved), std::string(name)};
}

Result<UniqueFd, FileError> open_resolved(const ResolvedPath& resolved, int flags,
                                          struct stat* opened) {
  if (!resolved.identity) return fail(not_found());
  auto fd = open_no_links(resolved.path, flags);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || identity_of(st) != *resolved.identity)
    return fail(not_found());
  if (opened) *opened = st;
  return fd;
}

Result<UniqueFd, FileError> open_resolved_parent(const ResolvedPath& resolved) {
  if (!resolved.parent_identity || resolved.path == "/") return fail(not_found());
  auto dir = open_no_links(parent_path(resolved.path), O_RDONLY | O_DIRECTORY);
  if (!dir) return dir;
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0 || identity_of(st) != *resolved.parent_identity)
    return fail(not_found());
  return dir;
}

TreeSearch tree_holds_file(const std::string& folder, FileIdentity file, std::size_t budget) {
  UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return TreeSearch::kAbsent;
  return search_folder(std::move(top), file, budget);
}

}  // namespace quarlo
