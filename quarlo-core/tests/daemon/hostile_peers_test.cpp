// The real `quarlo server` against peers that misbehave and a disk that is
// full: a message far over the limit before sign-in, one address holding
// many connections while another asks for /health, and a settings change
// that cannot be saved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/fd.h"
#include "support/daemon_process.h"
#include "support/http_client.h"
#include "support/net_namespace.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::HttpCall;
using test::http_call;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A message of a megabyte before `auth` is refused with 1009 as its header
// arrives: the daemon never holds it.
TEST(HostilePeers, AMegabyteBeforeSignInIsRefusedWithoutBeingHeld) {
  test::TempDir home;
  DaemonProcess d(home.path());
  ASSERT_EQ(test::http_get(d.port(), "/health").status, 200);
  const long before = rss_kib(d.pid());
  ASSERT_GT(before, 0);
  const std::string done = home.file("done");
  auto r = test::run_process({"/usr/bin/python3",
                              test::source_dir() + "/tests/e2e/ws_client.py",
                              "big_before_auth", "--port", std::to_string(d.port()), "--count",
                              "32", "--signal", done},
                             {}, "", 120s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const long after = rss_kib(d.pid());
  // 32 MiB went out; holding them would show as that much at least. What
  // may stay is the connections' own upkeep (a few MiB, more under the
  // sanitizers, which keep freed memory in quarantine).
  EXPECT_LT(after - before, 12 * 1024) << "RSS " << before << " KiB before, " << after << " after";
}

// One address that is not this computer opens far more connections than
// its share and trickles bytes; another address's /health still answers.
TEST(HostilePeers, OneAddressCannotCrowdOutAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
  test::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "could not make a network namespace here";
  test::TempDir home;
  DaemonProcess d(home.path(), {.env = {{"QUARLO_BIND_HOST", ns.host_ip()}}});
  const std::uint16_t port = d.port();
  const std::string host = ns.host_ip();
  const std::string ready = home.file("ready");
  const std::string release = home.file("release");

  std::jthread attacker([&] {
    ns.run_inside([&] {
      std::vector<int> fds;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      for (int i = 0; i < 1100; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(fd);
          continue;
        }
        (void)::send(fd, "G", 1, MSG_NOSIGNAL);
        fds.push_back(fd);
      }
      int r = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (r >= 0) ::close(r);
      // Trickle a byte every 5 s until the test is done with /health.
      for (int round = 0; round < 12 && ::access(release.c_str(), F_OK) != 0; ++round) {
        for (int fd : fds) (void)::send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int w = 0; w < 50 && ::access(release.c_str(), F_OK) != 0; ++w) ::usleep(100000);
      }
      for (int fd : fds) ::close(fd);
      return std::string();
    });
  });
  test::OnExit release_attacker([&] { test::put_file(release, ""); });
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }, 60s));

  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    // From this side of the pair: not loopback either.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    timeval tv{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    const std::string req = "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    if (!send_all(fd.get(), req)) continue;
    char buf[64] = {};
    if (::recv(fd.get(), buf, sizeof buf - 1, 0) > 12 && std::string(buf).rfind("HTTP/1.1 200", 0) == 0)
      ++answered;
  }
  release_attacker.now();
  attacker.join();
  EXPECT_EQ(answered, 20);
}

// A full disk: the change is refused with 500 and the old value stays.
TEST(HostilePeers, ASettingsChangeThatCannotBeSavedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as the data folder";
  test::TempDir dir;
  const std::string home = dir.file("home");
  std::filesystem::create_directory(home);
  if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
    GTEST_SKIP() << "could not mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{home};
  {
    DaemonProcess d(home);
    const auto token = d.admin_token();
    auto put = [&](const std::string& body) {
      HttpCall c{.method = "PUT", .target = "/admin/config",
                 .headers = {{"Authorization", "Bearer " + token},
                             {"Content-Type", "application/json"}},
                 .body = body};
      return http_call(d.port(), c);
    };
    ASSERT_EQ(put(R"({"hostLabel":"before"})").status, 200);

    // Fill the disk.
    {
      UniqueFd fill(::open((home + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(fill);
      const std::string block(4096, 'f');
      while (::write(fill.get(), block.data(), block.size()) > 0) {
      }
    }
    auto refused = put(R"({"hostLabel":"after"})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":"could not save config.json: No space left on device"})");
    auto now = http_call(d.port(), HttpCall{.target = "/admin/config",
                                            .headers = {{"Authorization", "Bearer " + token}}});
    EXPECT_NE(now.body.find(R"("hostLabel":"before")"), std::string::npos) << now.body;
    d.stop(SIGTERM, 10s);
  }
}

}  // namespace
}  // namespace quarlo
