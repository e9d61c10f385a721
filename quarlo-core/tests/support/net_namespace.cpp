#include "support/net_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>

#include "lib/fd.h"
#include "lib/spawn.h"

namespace quarlo::test {

using namespace std::chrono_literals;

NetNamespace::NetNamespace() {
  const std::string id = std::to_string(::getpid() % 100000);
  name_ = "qtest" + id;
  host_if_ = "qh" + id;
  peer_if_ = "qp" + id;
  const unsigned a = 200 + static_cast<unsigned>(::getpid() % 50);
  const unsigned b = static_cast<unsigned>((::getpid() / 50) % 250);
  host_ip_ = "10." + std::to_string(a) + "." + std::to_string(b) + ".1";
  peer_ip_ = "10." + std::to_string(a) + "." + std::to_string(b) + ".2";
  ok_ = ip({"netns", "add", name_}) &&
        ip({"link", "add", host_if_, "type", "veth", "peer", "name", peer_if_}) &&
        ip({"link", "set", peer_if_, "netns", name_}) &&
        ip({"addr", "add", host_ip_ + "/30", "dev", host_if_}) &&
        ip({"link", "set", host_if_, "up"}) &&
        ip({"-n", name_, "addr", "add", peer_ip_ + "/30", "dev", peer_if_}) &&
        ip({"-n", name_, "link", "set", peer_if_, "up"}) &&
        ip({"-n", name_, "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  ip({"link", "del", host_if_});
  ip({"netns", "del", name_});
}

std::string NetNamespace::run_inside(const std::function<std::string()>& body) {
  auto out = make_pipe();
  if (!out) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    UniqueFd ns(::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    std::string r = ns && ::setns(ns.get(), CLONE_NEWNET) == 0 ? body() : "setns failed";
    (void)write_all(out->write.get(), r.data(), r.size());
    ::_exit(0);
  }
  out->write.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  wait_exit_status(pid);
  return text;
}

bool NetNamespace::ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = run_capture({.argv = args, .stdin_fd = kDevNull}, 20s, true);
  return r && r->exit_status == 0;
}

PrivateLoopbackNetwork::PrivateLoopbackNetwork() {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) return;
  if (::unshare(CLONE_NEWNET) != 0) return;
  ok_ = true;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) return;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ::ioctl(fd.get(), SIOCSIFFLAGS, &ifr);
}

PrivateLoopbackNetwork::~PrivateLoopbackNetwork() {
  if (ok_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

}  // namespace quarlo::test
