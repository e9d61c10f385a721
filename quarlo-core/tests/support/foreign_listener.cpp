#include "support/foreign_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/spawn.h"
#include "support/daemon_process.h"

namespace quarlo::test {

ForeignListener::ForeignListener() {
  int ready[2], done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes";
    return;
  }
  port_ = free_loopback_port();
  child_ = ::fork();
  if (child_ < 0) {
    ADD_FAILURE() << "cannot fork";
    return;
  }
  if (child_ == 0) {
    // Only system calls from here on: the parent has threads.
    // A socket belongs to whoever made it: become the other user first. The
    // bare system call: the library's setuid would try to reach threads the
    // child does not have.
    if (::syscall(SYS_setuid, 65534) != 0) ::_exit(2);
    // Non-blocking, so the last look below cannot wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
      ::_exit(2);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    // Any connection waiting now would have carried the token.
    int conn = ::accept4(fd, nullptr, nullptr, 0);
    ::_exit(conn >= 0 ? 1 : 0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  done_ = done[1];
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the other user's listener did not start";
  ::close(ready[0]);
}

bool ForeignListener::untouched() {
  if (child_ <= 0) return false;
  (void)!::write(done_, "q", 1);
  const int status = wait_exit_status(child_);
  child_ = -1;
  return status == 0;
}

ForeignListener::~ForeignListener() {
  if (child_ > 0) (void)untouched();
  if (done_ >= 0) ::close(done_);
}

}  // namespace quarlo::test
