// GET /fs/download: a file of a session's folders handed out in chunks of at
// most 1 MiB, each with the file's whole size and a version derived from its
// metadata, so a client fetching piece by piece knows when it has all of it
// and whether the file changed in between.
//
// The read is careful about the file being swapped, moved or changed while
// it is opened and read; at most 8 chunks are read or on their way out at
// once across the daemon (AppState::download_permits, first come first
// served: a turn is kept until its chunk is written). The recent-downloads table (AppState::recent_downloads)
// decides which request begins a download, which alone is audited.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/clock.h"
#include "lib/result.h"
#include "server/error_reply.h"
#include "server/recent_downloads.h"
#include "server/router.h"

struct stat;

namespace quarlo {

class AppState;

inline constexpr std::uint64_t kDownloadChunkLimit = 1048576;
inline constexpr std::uint64_t kDownloadSizeLimit = 2147483648;
// Marks this old are forgotten: a later request starts a new download.
inline constexpr std::chrono::seconds kDownloadMarkLifetime{900};

struct DownloadChunk {
  OwnedBytes data;  // at most kDownloadChunkLimit bytes
  std::string version;
  std::uint64_t size = 0;  // the whole file's
};

// The first 32 hex digits of the SHA-256 of
// "dev:ino:size:mtime_sec.mtime_nsec:ctime_sec.ctime_nsec".
std::string file_version(const struct stat& st);

struct DownloadRange {
  std::uint64_t offset = 0;
  std::uint64_t length = kDownloadChunkLimit;
  bool operator==(const DownloadRange&) const = default;
};
// One or more ASCII digits fitting 64 bits each, the length not 0; the
// refusal is "invalid offset" or "invalid length".
Result<DownloadRange> parse_download_range(const std::optional<std::string>& offset,
                                           const std::optional<std::string>& length);

// Blocking: runs on the handler's thread of the blocking pool.
Result<DownloadChunk, FileError> read_download_chunk(std::string_view root, std::string_view path,
                                                     std::uint64_t offset, std::uint64_t length);

// Whether this request begins a download to audit; records its mark.
bool note_download(RecentDownloads& table, std::string_view actor, std::string_view session,
                   std::string_view path, const DownloadChunk& chunk, std::uint64_t offset,
                   MonoTime now);

HttpResponse fs_download_route(AppState& state, Request& req);

}  // namespace quarlo
