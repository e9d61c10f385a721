// A loopback listener that belongs to another user (nobody, uid 65534),
// held by a child process of the test: what a client must never send its
// admin token to. Making one needs root; the test skips otherwise.
//
//   if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
//   test::ForeignListener other;
//   ... run the client against other.port() ...
//   EXPECT_TRUE(other.untouched());
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quarlo::test {

class ForeignListener {
 public:
  ForeignListener();   // a test failure when it cannot be made
  ~ForeignListener();  // ends the child if untouched() was not called
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Ends the listener; true when no connection had reached it.
  bool untouched();

 private:
  std::uint16_t port_ = 0;
  pid_t child_ = -1;
  int done_ = -1;  // written to let the child look and end
};

}  // namespace quarlo::test
