#include "lib/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "lib/digest.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/test_hooks.h"

namespace quarlo {

std::optional<std::string> canonical_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

std::string path_join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string parent_path(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string file_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempRandomBytes = 4;

// Writes a complete, flushed temporary file beside `path`; returns its name.
// The name carries the writer's process id, so that start-up housekeeping
// can tell a crash's leftovers from a live writer's file.
Result<std::string> write_temp_beside(const std::string& path, std::string_view data,
                                      mode_t mode) {
  std::string tmp = path_join(parent_path(path), "." + file_name(path) + std::string(kTempMarker) +
                                                     std::to_string(::getpid()) + "-" +
                                                     random_hex(kTempRandomBytes));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(path + ": " + errno_text(errno));
  int err = 0;
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), data.data(), data.size()) ||
      ::fsync(fd.get()) != 0) {
    err = errno;
  }
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(path + ": " + errno_text(err));
  }
  return tmp;
}

void sync_folder(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

}  // namespace

std::optional<pid_t> atomic_temp_owner(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  const auto marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view rest = name.substr(marker + kTempMarker.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  std::string_view pid = rest.substr(0, dash);
  std::string_view hex = rest.substr(dash + 1);
  if (hex.size() != 2 * kTempRandomBytes) return std::nullopt;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  long long n = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0 || n > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(n);
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = write_temp_beside(path, data, mode);
  if (!tmp) return fail(std::move(tmp).error());
  QUARLO_TEST_POINT("write_file_atomic: before the rename");
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return fail(path + ": " + errno_text(err));
  }
  sync_folder(parent_path(path));
  return {};
}

Status write_file_through_links(const std::string& path, std::string_view data,
                                mode_t new_file_mode) {
  // As many hops as the kernel itself follows before ELOOP.
  constexpr int kMaxLinkHops = 40;
  std::string target = path;
  for (int hop = 0;; ++hop) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // a new file (or a link to one that is not there yet)
      return fail(target + ": " + errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      new_file_mode = st.st_mode & 07777;
      break;
    }
    if (hop == kMaxLinkHops) return fail(path + ": " + errno_text(ELOOP));
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return fail(target + ": " + errno_text(errno));
    link.resize(static_cast<std::size_t>(n));
    target = path_join(parent_path(target), link);
  }
  return write_file_atomic(target, data, new_file_mode);
}

Result<bool> create_file_exclusive(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = write_temp_beside(path, data, mode);
  if (!tmp) return fail(std::move(tmp).error());
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return fail(path + ": " + errno_text(err));
  }
  sync_folder(parent_path(path));
  return true;
}

Status rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return fail(to + ": " + errno_text(EEXIST));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  return fail((err == EEXIST ? to : from) + ": " + errno_text(err));
}

Result<std::optional<std::string>> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(path + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path + ": " + errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(path + ": " + errno_text(EISDIR));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path + ": " + errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> copy_aside_damaged(const std::string& path, std::string_view component,
                                       std::string_view reason) {
  auto content = read_file(path);
  if (!content) return fail(content.error());
  if (!*content) return fail(path + ": " + errno_text(ENOENT));
  std::string copy = path + ".damaged-" + std::to_string(static_cast<long long>(::time(nullptr)));
  // A second copy within the same second must not replace the first.
  for (int i = 1; ::access(copy.c_str(), F_OK) == 0; ++i) {
    copy = path + ".damaged-" + std::to_string(static_cast<long long>(::time(nullptr))) + "-" +
           std::to_string(i);
  }
  auto st = write_file_atomic(copy, **content, 0600);
  if (!st) return fail(st.error());
  log_err(std::string(component) + ": " + path + " is damaged (" + std::string(reason) +
          "); kept a copy at " + copy);
  return copy;
}

Status replace_store_file(const std::string& path, std::string_view component,
                          std::string_view data, mode_t mode, const StoreCheck& check) {
  if (auto current = read_file(path); current && *current) {
    if (auto damage = check(**current)) {
      if (auto copy = copy_aside_damaged(path, component, *damage); !copy) {
        std::string msg = std::string(component) + ": not saving over " + path + ": " + copy.error();
        log_err(msg);
        return fail(msg);
      }
    }
  }
  return write_file_atomic(path, data, mode);
}

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path + ": " + errno_text(ENOTDIR));
  }
  std::string parent = parent_path(path);
  if (parent != path && parent != "." && parent != "/") {
    auto s = make_dirs(parent, 0700);
    if (!s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return fail(path + ": " + errno_text(errno));
  }
  if (::chmod(path.c_str(), mode) != 0) return fail(path + ": " + errno_text(errno));
  return {};
}

}  // namespace quarlo
