// Who is on the other end of a connected Unix socket. macOS answers with
// getpeereid (user and group) and the LOCAL_PEERPID option (process id);
// Linux answers all three at once through SO_PEERCRED, recorded by the
// kernel when the connection was made.
#pragma once

#include <sys/types.h>

#include "lib/result.h"

namespace quarlo {

struct PeerIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The peer's effective user and group ids; the error is the errno value.
Result<PeerIds, int> getpeereid(int fd);

// The peer's process id; the error is the errno value. Zero when the peer
// lives in another pid namespace.
Result<pid_t, int> peer_pid(int fd);

}  // namespace quarlo
