// A peer that is not this computer: a network namespace of our own joined to
// this one by a veth pair on a private /30, made with `ip` (root only). Tests
// talk only to these two addresses, never to the machine's LAN address.
//
//   if (::geteuid() != 0) GTEST_SKIP() << "...";
//   test::NetNamespace ns;
//   if (!ns.ok()) GTEST_SKIP() << "...";
//   // bind the daemon to ns.host_ip(); connect from ns.run_inside(...)
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quarlo::test {

class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();  // removes the link and the namespace
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  // This side of the pair, and the namespace's side.
  const std::string& host_ip() const { return host_ip_; }
  const std::string& peer_ip() const { return peer_ip_; }

  // Runs `body` in a forked child that has joined the namespace; the text it
  // returns comes back ("setns failed" when it could not join).
  std::string run_inside(const std::function<std::string()>& body);

 private:
  static bool ip(std::vector<std::string> args);
  std::string name_, host_if_, peer_if_, host_ip_, peer_ip_;
  bool ok_ = false;
};

// Moves the calling thread, and every thread and process it starts later,
// into a network namespace of its own with only its loopback interface up:
// ports that other processes of this computer listen on (other tests' servers
// among them) are then out of sight and out of reach. Made before any thread
// that must share the namespace starts; the thread goes back to its own
// namespace at the end. ok() is false, with nothing changed, without the
// right to make one (root only).
class PrivateLoopbackNetwork {
 public:
  PrivateLoopbackNetwork();
  ~PrivateLoopbackNetwork();
  PrivateLoopbackNetwork(const PrivateLoopbackNetwork&) = delete;
  PrivateLoopbackNetwork& operator=(const PrivateLoopbackNetwork&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;  // the namespace the thread came from
  bool ok_ = false;
};

}  // namespace quarlo::test
