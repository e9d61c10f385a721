// The daemon's table of recent downloads: which requests for a file's
// chunks belong to one download, so a file fetched in many chunks is audited
// once. Only the data lives here, as part of AppState; the rules that read
// and change it are the download route's (files/downloads.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "lib/clock.h"

namespace quarlo {

// The last request under one key (actor, session, path, file version).
struct DownloadMark {
  MonoTime at;                // the daemon's monotonic time of that request
  std::uint64_t offset = 0;   // its offset
  bool reachedEnd = false;    // its chunk reached the end of the file
};

struct RecentDownloads {
  // Held marks; the oldest goes when a new key would pass this.
  static constexpr std::size_t kMaxMarks = 256;
  std::mutex mu;
  std::map<std::string, DownloadMark> marks;  // guarded by mu
};

}  // namespace quarlo
