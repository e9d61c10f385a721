// Events on folders: an entry was added to, removed from or renamed in a
// folder, or the folder itself went away. macOS delivers them through a
// kernel event queue's file-node filter on a descriptor opened for events
// only; Linux through inotify, which names each watched folder by a watch
// number in place of a descriptor and keeps no handle open on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"

namespace quarlo {

// What happened to a watched folder; one event may carry several.
enum FolderEventFlag : unsigned {
  kFolderWritten = 1u << 0,  // an entry was created, removed or renamed in it
  kFolderDeleted = 1u << 1,  // the folder itself was deleted
  kFolderRenamed = 1u << 2,  // the folder itself was moved
  kFolderRevoked = 1u << 3,  // its file system went away, or the kernel dropped the watch
};
// The folder is no longer watched where it was registered.
inline constexpr unsigned kFolderGone = kFolderDeleted | kFolderRenamed | kFolderRevoked;

using FolderWatch = int;
// The watch of an event that says events were lost because the queue was full.
inline constexpr FolderWatch kLostFolderEvents = -1;

struct FolderEvent {
  FolderWatch watch = kLostFolderEvents;
  unsigned flags = 0;
  bool operator==(const FolderEvent&) const = default;
};

// One read takes at most this many events of the longest entry name; shorter
// names let more arrive together.
inline constexpr std::size_t kFolderEventBatch = 16;

class FolderEventQueue {
 public:
  // A new queue, close-on-exec and non-blocking; the error is the errno value.
  static Result<FolderEventQueue, int> create();

  // Readable when events wait.
  int fd() const { return fd_.get(); }

  // Starts watching the folder at `path`: only a folder, a final symbolic
  // link not followed (ENOTDIR). Two paths naming one folder share one watch.
  Result<FolderWatch, int> add(const std::string& path);

  // Stops a watch; one the kernel has already dropped is passed over.
  void remove(FolderWatch watch);

  // The events waiting now, taken in one read; empty when none wait. The
  // error is the errno value, EINTR included.
  Result<std::vector<FolderEvent>, int> read_batch();

 private:
  explicit FolderEventQueue(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

// The flags for an inotify event mask (0 for what the queue does not report).
unsigned folder_event_flags(std::uint32_t inotify_mask);

}  // namespace quarlo
