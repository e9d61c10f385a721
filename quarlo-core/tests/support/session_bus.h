// A D-Bus session bus of the test's own: `dbus-daemon --session --nofork`,
// its address read from the descriptor it prints to. GTK programs under
// test register on it (and find each other through it) instead of a
// user's bus; ended by its process id when the object goes.
//
//   test::SessionBus bus;
//   if (!bus.ok()) GTEST_SKIP() << bus.why();
//   env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
#pragma once

#include <sys/types.h>

#include <string>

namespace quarlo::test {

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  std::string why_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace quarlo::test
