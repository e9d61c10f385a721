#include "platform/folder_events.h"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarlo {
namespace {

// Entry changes stand for the write event on a folder; the self events and
// the unmount and dropped-watch events (always reported) for delete, rename
// and revoke.
constexpr std::uint32_t kWrittenMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kWatchMask = kWrittenMask | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

unsigned folder_event_flags(std::uint32_t mask) {
  unsigned flags = 0;
  if (mask & kWrittenMask) flags |= kFolderWritten;
  if (mask & IN_DELETE_SELF) flags |= kFolderDeleted;
  if (mask & IN_MOVE_SELF) flags |= kFolderRenamed;
  if (mask & (IN_UNMOUNT | IN_IGNORED)) flags |= kFolderRevoked;
  return flags;
}

Result<FolderEventQueue, int> FolderEventQueue::create() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return fail(errno);
  return FolderEventQueue(UniqueFd(fd));
}

Result<FolderWatch, int> FolderEventQueue::add(const std::string& path) {
  int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return fail(errno);
  return wd;
}

void FolderEventQueue::remove(FolderWatch watch) {
  // EINVAL: the kernel dropped it already (the folder was deleted or its
  // file system unmounted).
  (void)::inotify_rm_watch(fd_.get(), watch);
}

Result<std::vector<FolderEvent>, int> FolderEventQueue::read_batch() {
  alignas(inotify_event) char buf[kFolderEventBatch * (sizeof(inotify_event) + NAME_MAX + 1)];
  ssize_t n = ::read(fd_.get(), buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN) return std::vector<FolderEvent>{};
    return fail(errno);
  }
  std::vector<FolderEvent> events;
  std::size_t at = 0;
  auto len = static_cast<std::size_t>(n);
  while (at + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + at, sizeof ev);
    at += sizeof ev + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      events.push_back({kLostFolderEvents, 0});
      continue;
    }
    events.push_back({ev.wd, folder_event_flags(ev.mask)});
  }
  return events;
}

}  // namespace quarlo
