#include "platform/peer_cred.h"

#include <sys/socket.h>

#include <cerrno>

namespace quarlo {
namespace {

Result<ucred, int> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(errno);
  if (len != sizeof cred) return fail(EINVAL);
  return cred;
}

}  // namespace

Result<PeerIds, int> getpeereid(int fd) {
  auto c = peer_cred(fd);
  if (!c) return fail(c.error());
  return PeerIds{c->uid, c->gid};
}

Result<pid_t, int> peer_pid(int fd) {
  auto c = peer_cred(fd);
  if (!c) return fail(c.error());
  return c->pid;
}

}  // namespace quarlo
