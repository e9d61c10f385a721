// The preview listener under one address that opens connections and says
// nothing: it may hold the listener's whole cap (it is loopback, as the
// relay is), yet a client from another address still gets an answer, the
// crowd's idle connections giving way to it. And a head holding a NUL in
// its target is refused like one without a target.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "lib/fd.h"
#include "preview/preview_state.h"
#include "support/daemon_process.h"
#include "support/preview_harness.h"
#include "support/preview_loop.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\npreview: unauthorized";

// A connection to 127.0.0.1:port from the loopback address `from`.
UniqueFd connect_from(const char* from, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
    return UniqueFd();
  return fd;
}

TEST(PreviewCaps, AnAddressHoldingTheCapCannotKeepAnotherOut) {
  test::PreviewHarness h;
  h.token(test::free_loopback_port());
  const std::uint16_t port = h.listener();
  std::vector<UniqueFd> crowd;
  for (int i = 0; i < 600; ++i) {
    auto fd = connect_from("127.0.0.2", port);
    ASSERT_TRUE(fd) << i;
    crowd.push_back(std::move(fd));
  }
  ASSERT_TRUE(test::wait_until([&] { return h.preview().open_connections.load() == 512; }));

  auto phone = connect_from("127.0.0.3", port);
  ASSERT_TRUE(phone);
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(write_all(phone.get(), get.data(), get.size()));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(test::read_to_end(phone.get()), kUnauthorized);
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf("answered after %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
  // One of the crowd gave its place.
  EXPECT_TRUE(test::wait_until([&] {
    int closed = 0;
    for (auto& fd : crowd) {
      char c;
      if (::recv(fd.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    return closed >= 1;
  }));
}

TEST(PreviewCaps, ATargetHoldingANulIsNoTarget) {
  test::PreviewHarness h;
  const std::string t = h.token(test::free_loopback_port());
  const std::string head = std::string("GET /a") + '\0' + "b HTTP/1.1\r\nCookie: pv=" + t + "\r\n\r\n";
  EXPECT_EQ(h.exchange(head), kUnauthorized);
}

}  // namespace
}  // namespace quarlo
