#include "files/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "files/file_context.h"
#include "files/path_guard.h"
#include "foundation/audit.h"
#include "lib/digest.h"
#include "lib/fifo_semaphore.h"
#include "lib/numbers.h"
#include "lib/test_hooks.h"
#include "server/app_state.h"
#include "server/route_helpers.h"

namespace quarlo {
namespace {

FileError not_found() { return FileError::of(FileError::Kind::kNotFound); }
FileError changed() { return FileError::of(FileError::Kind::kConflict); }

// One or more ASCII digits that fit 64 bits: no sign, no space.
std::optional<std::uint64_t> plain_number(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return parse_unsigned<std::uint64_t>(text);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What file_version() is made of, compared without hashing it again.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::string file_version(const struct stat& st) {
  const std::string text =
      std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
      std::to_string(static_cast<std::uint64_t>(st.st_ino)) + ":" +
      std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" +
      std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec)) + "." +
      std::to_string(st.st_mtim.tv_nsec) + ":" +
      std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_sec)) + "." +
      std::to_string(st.st_ctim.tv_nsec);
  return sha256_hex(text).substr(0, 32);
}

Result<DownloadRange> parse_download_range(const std::optional<std::string>& offset,
                                           const std::optional<std::string>& length) {
  DownloadRange range;
  if (offset) {
    auto v = plain_number(*offset);
    if (!v) return fail("invalid offset");
    range.offset = *v;
  }
  if (length) {
    auto v = plain_number(*length);
    if (!v || *v == 0) return fail("invalid length");
    range.length = *v;
  }
  return range;
}

Result<DownloadChunk, FileError> read_download_chunk(std::string_view root, std::string_view path,
                                                     std::uint64_t offset, std::uint64_t length) {
  auto resolved = resolve_in_root(root, path);
  if (!resolved) return fail(resolved.error());
  if (!resolved->identity || !S_ISREG(resolved->mode)) return fail(not_found());
  QUARLO_TEST_POINT("download: after the path is resolved");
  // Never a link anywhere in the path, never blocking on a FIFO swapped in,
  // and only the very file the guard examined: what is read is what the
  // path named when it was opened, so the path need not be resolved again.
  struct stat st {};
  auto fd = open_resolved(*resolved, O_RDONLY, &st);
  if (!fd) return fail(fd.error());
  if (!S_ISREG(st.st_mode)) return fail(not_found());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kDownloadSizeLimit) return fail(FileError::of(FileError::Kind::kTooLarge));

  DownloadChunk chunk;
  chunk.version = file_version(st);
  chunk.size = size;
  const std::uint64_t remaining = offset >= size ? 0 : size - offset;
  const std::uint64_t count = std::min({length, remaining, kDownloadChunkLimit});
  QUARLO_TEST_POINT("download: before the data read");
  // Read straight into the answer's own memory, not zero-filled first.
  chunk.data = OwnedBytes::for_overwrite(count);
  std::uint64_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd->get(), chunk.data.data.get() + got, count - got,
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::io(errno_text(errno)));
    }
    // The end came early: the file shrank under the read.
    if (n == 0) return fail(changed());
    got += static_cast<std::uint64_t>(n);
  }
  struct stat after {};
  if (::fstat(fd->get(), &after) != 0) return fail(FileError::io(errno_text(errno)));
  if (!same_version(after, st)) return fail(changed());
  return chunk;
}

bool note_download(RecentDownloads& table, std::string_view actor, std::string_view session,
                   std::string_view path, const DownloadChunk& chunk, std::uint64_t offset,
                   MonoTime now) {
  std::string key(actor);
  for (std::string_view part : {session, path, std::string_view(chunk.version)}) {
    key.push_back('\0');
    key.append(part);
  }
  std::lock_guard lock(table.mu);
  std::erase_if(table.marks, [&](const auto& m) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - m.second.at) >=
           kDownloadMarkLifetime;
  });
  auto it = table.marks.find(key);
  // A repeat of the first chunk of a download that went no further is the
  // same download; a new pass from the start is a new one.
  const bool begins = it == table.marks.end() ||
                      (offset == 0 && (it->second.offset != 0 || it->second.reachedEnd));
  if (it == table.marks.end() && table.marks.size() >= RecentDownloads::kMaxMarks) {
    auto oldest = std::min_element(table.marks.begin(), table.marks.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    table.marks.erase(oldest);
  }
  table.marks.insert_or_assign(
      std::move(key),
      DownloadMark{now, offset, saturating_add(offset, chunk.data.size) >= chunk.size});
  return begins;
}

HttpResponse fs_download_route(AppState& state, Request& req) {
  auto query = read_file_query(req, {"session", "path", "offset", "length"});
  if (auto* refused = std::get_if<HttpResponse>(&query)) return *refused;
  const auto& q = std::get<FileQuery>(query);
  auto who = authenticate_device(state, req, req.target);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  const auto& caller = std::get<AuthedCaller>(who);
  auto folder = require_file_folder(file_request_context(state, caller, q.session, q.path));
  if (auto* refused = std::get_if<ErrorReply>(&folder)) return *refused;
  const auto& [root, path] = std::get<FileContext::Folder>(folder);
  auto range = parse_download_range(q.members.text("offset"), q.members.text("length"));
  if (!range) return bad_request_reply(range.error());

  // The turn is kept until the chunk is written, so at most as many chunks
  // as there are turns exist at once, however many phones download.
  auto permit = state.download_permits.acquire();
  if (!permit) return error_reply(500, "shutting down");
  std::optional<Result<DownloadChunk, FileError>> read;
  try {
    read.emplace(read_download_chunk(root, path, range->offset, range->length));
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
  if (!*read) return file_error_reply(read->error());
  DownloadChunk& chunk = read->value();

  const std::string actor = caller_actor(caller);
  if (note_download(state.recent_downloads, actor, q.session, q.path, chunk, range->offset,
                    state.now()))
    record_audit_event(actor, role_name(caller.permissions.role), AuditKind::kFsDownload, q.session,
                       json::Json{{"bytes", chunk.size}, {"path", q.path}});

  HttpResponse r;
  r.content_type = "application/octet-stream";
  r.headers = {{"content-disposition", "attachment"},
               {"x-content-type-options", "nosniff"},
               {"cache-control", "no-store"},
               {"x-file-size", std::to_string(chunk.size)},
               {"x-file-version", chunk.version}};
  r.bytes = std::move(chunk.data);
  r.held_until_sent = std::make_shared<FifoSemaphore::Permit>(std::move(*permit));
  return r;
}

}  // namespace quarlo
