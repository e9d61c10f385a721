#include "files/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/path_guard.h"
#include "lib/digest.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/test_hooks.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

FileError not_found() { return FileError::of(FileError::Kind::kNotFound); }
FileError io_error(int err) { return FileError::io(errno_text(err)); }

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Up to `limit` bytes from the file's start; the errno of a failed read.
// The buffer starts at the size the file had (one byte more shows the end
// at once), so a file that does not change is read without regrowing.
Result<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::size_t first = 1 << 16;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    first = std::max(first, static_cast<std::size_t>(st.st_size) + 1);
  std::string out;
  out.resize(std::min(limit, first));
  std::size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// A regular file the guard examined, opened for reading.
Result<UniqueFd, FileError> open_regular(const ResolvedPath& resolved) {
  // The type is the examined inode's, which open_resolved insists on: a
  // FIFO or device is refused before anything opens it.
  if (!resolved.identity || !S_ISREG(resolved.mode)) return fail(not_found());
  return open_resolved(resolved, O_RDONLY);
}

bool has_prefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace

Result<std::vector<Entry>, FileError> list_folder(std::string_view root, std::string_view path) {
  auto resolved = resolve_in_root(root, path);
  if (!resolved) return fail(resolved.error());
  auto fd = open_resolved(*resolved, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return fail(not_found());
  fd->release();
  const auto data_dir = data_dir_identity().id;
  std::vector<Entry> entries;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{utf8_lossy(name), false, 0, 0};
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (data_dir && identity_of(st) == *data_dir) continue;
      entry.dir = S_ISDIR(st.st_mode);
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.mtime = mtime_ms(st);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return entries;
}

std::optional<std::string_view> sniff_image_type(std::string_view head) {
  if (has_prefix(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (has_prefix(head, "\xFF\xD8\xFF")) return "image/jpeg";
  if (has_prefix(head, "GIF8")) return "image/gif";
  if (has_prefix(head, "BM")) return "image/bmp";
  if (has_prefix(head, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (head.size() >= 12 && has_prefix(head, "RIFF") && head.substr(8, 4) == "WEBP")
    return "image/webp";
  return std::nullopt;
}

Result<TextFileRead, FileError> read_text_file(std::string_view root, std::string_view path) {
  auto resolved = resolve_in_root(root, path);
  if (!resolved) return fail(resolved.error());
  auto fd = open_regular(*resolved);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(not_found());
  // One byte past the limit tells a file that is longer.
  auto data = read_up_to(fd->get(), kTextLimit + 1);
  if (!data) return fail(not_found());

  TextFileRead out;
  out.path = std::string(path);
  out.size = static_cast<std::uint64_t>(st.st_size);
  const bool longer = data->size() > kTextLimit;
  if (out.size <= kTextLimit && !longer) out.hash = sha256_hex(*data);
  const std::string_view window = std::string_view(*data).substr(0, kBinaryWindow);
  out.binary = window.find('\0') != std::string_view::npos;
  if (out.binary) {
    if (auto mime = sniff_image_type(window.substr(0, kImageSniffBytes))) out.mime = std::string(*mime);
    return out;
  }
  out.truncated = longer;
  if (longer) data->resize(kTextLimit);
  out.content = is_valid_utf8(*data) ? std::move(*data) : utf8_lossy(*data);
  return out;
}

Result<ImageFile, FileError> read_image_file(std::string_view root, std::string_view path) {
  auto resolved = resolve_in_root(root, path);
  if (!resolved) return fail(resolved.error());
  auto fd = open_regular(*resolved);
  if (!fd) return fail(fd.error());
  auto head = read_up_to(fd->get(), kImageSniffBytes);
  if (!head) return fail(io_error(head.error()));
  auto mime = sniff_image_type(*head);
  if (!mime) return fail(FileError::of(FileError::Kind::kNotAnImage));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(io_error(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kImageLimit)
    return fail(FileError::of(FileError::Kind::kTooLarge));
  auto bytes = read_up_to(fd->get(), kImageLimit + 1);
  if (!bytes) return fail(io_error(bytes.error()));
  // It grew past the limit after the size was read.
  if (bytes->size() > kImageLimit) return fail(FileError::of(FileError::Kind::kTooLarge));
  return ImageFile{std::move(*bytes), std::string(*mime)};
}

Result<WrittenFile, FileError> write_file(std::string_view root, std::string_view path,
                                          bool allow_write, std::string_view content,
                                          const std::optional<std::string>& base_hash) {
  if (!allow_write) return fail(FileError::of(FileError::Kind::kReadOnly));
  if (content.size() > kTextLimit) return fail(FileError::of(FileError::Kind::kTooLarge));
  auto resolved = resolve_in_root(root, path);
  if (!resolved) return fail(resolved.error());
  // Only existing files are written; nothing is created.
  if (!resolved->identity || !S_ISREG(resolved->mode)) return fail(not_found());
  if (base_hash) {
    auto current = open_regular(*resolved);
    if (!current) return fail(current.error());
    struct stat st {};
    if (::fstat(current->get(), &st) != 0) return fail(io_error(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kTextLimit)
      return fail(FileError::of(FileError::Kind::kConflict));
    auto data = read_up_to(current->get(), kTextLimit + 1);
    if (!data) return fail(io_error(data.error()));
    // Compared as text, byte for byte: upper-case hex is a change.
    if (data->size() > kTextLimit || sha256_hex(*data) != *base_hash)
      return fail(FileError::of(FileError::Kind::kConflict));
  }
  const std::string name = file_name(resolved->path);
  if (parent_path(resolved->path) == resolved->path || !is_valid_utf8(name))
    return fail(FileError::of(FileError::Kind::kDenied));
  auto dir = open_resolved_parent(*resolved);
  if (!dir) return fail(dir.error());

  // A name of our own per write: a link planted under a predictable name
  // redirects nothing, and two writes of one file never share a file.
  const std::string temp =
      "." + name + "." + std::to_string(::getpid()) + "." + random_hex(4) + ".tmp";
  UniqueFd out(::openat(dir->get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(io_error(errno));
  auto discard = [&](int err) {
    out.reset();
    (void)::unlinkat(dir->get(), temp.c_str(), 0);
    return fail(io_error(err));
  };
  if (!write_all(out.get(), content.data(), content.size())) return discard(errno);
  (void)::fchmod(out.get(), resolved->mode & 0777);
  if (::fsync(out.get()) != 0) return discard(errno);
  out.reset();
  QUARLO_TEST_POINT("write_file: before the rename");
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) return discard(errno);
  return WrittenFile{sha256_hex(content), content.size()};
}

Result<std::uint64_t, FileError> delete_file(std::string_view root, std::string_view path,
                                             bool allow_write) {
  if (!allow_write) return fail(FileError::of(FileError::Kind::kReadOnly));
  auto entry = resolve_entry_in_root(root, path);
  if (!entry) return fail(entry.error());
  auto dir = open_resolved(entry->parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  struct stat st {};
  if (::fstatat(dir->get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(not_found());
  if (S_ISDIR(st.st_mode)) return fail(FileError::of(FileError::Kind::kIsDirectory));
  // The entry itself, in the folder the guard examined: a link goes, its
  // target stays.
  if (::unlinkat(dir->get(), entry->name.c_str(), 0) != 0) return fail(io_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quarlo
