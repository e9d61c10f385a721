#include "platform/peer_cred.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fd.h"

namespace quarlo {
namespace {

TEST(PeerCred, NamesTheProcessOnTheOtherEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  auto ids = getpeereid(a.get());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->uid, ::geteuid());
  EXPECT_EQ(ids->gid, ::getegid());
  auto pid = peer_pid(b.get());
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, ::getpid());
}

TEST(PeerCred, FailsOnWhatIsNotAConnectedSocket) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto r = getpeereid(pipe->read.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOTSOCK);
  EXPECT_FALSE(peer_pid(-1));
}

}  // namespace
}  // namespace quarlo
