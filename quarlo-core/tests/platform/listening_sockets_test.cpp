// The listening sockets from the kernel's tables.
#include "platform/listening_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/fd.h"
#include "platform/listening_ports.h"
#include "support/foreign_listener.h"

namespace quarlo {
namespace {

std::array<std::uint8_t, 16> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

TEST(ListeningSockets, ReadsTheListeningRowsOfBothTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:9393 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "1 1 0 100 0 0 10 0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "2 1 0 100 0 0 10 0\n"
      // An established connection is not a listener.
      "   2: 0100007F:9393 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "3 1 0 100 0 0 10 0\n"
      "   3: garbage\n";
  EXPECT_EQ(
      parse_listening_sockets(tcp, false),
      (std::vector<ListeningSocket>{{v4(127, 0, 0, 1), 0x9393, 1000, 1},
                                    {v4(0, 0, 0, 0), 22, 0, 2}}));
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000    33        0 4 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     7        0 5 1 0 100 0 0 10 0\n";
  auto six = parse_listening_sockets(tcp6, true);
  ASSERT_EQ(six.size(), 2u);
  EXPECT_EQ(six[0].port, 8080);
  EXPECT_EQ(six[0].uid, 33u);
  EXPECT_EQ(six[0].address, (std::array<std::uint8_t, 16>{}));
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  EXPECT_EQ(six[1].address, loop6);
  EXPECT_EQ(six[0].inode, 4u);
  EXPECT_EQ(six[1].inode, 5u);

  EXPECT_TRUE(accepts_ipv4_loopback({v4(127, 0, 0, 1), 1, 0}));
  EXPECT_TRUE(accepts_ipv4_loopback({v4(0, 0, 0, 0), 1, 0}));
  EXPECT_TRUE(accepts_ipv4_loopback({{}, 1, 0}));
  EXPECT_FALSE(accepts_ipv4_loopback({loop6, 1, 0}));
  EXPECT_FALSE(accepts_ipv4_loopback({v4(127, 0, 0, 2), 1, 0}));
  EXPECT_FALSE(accepts_ipv4_loopback({v4(10, 0, 0, 1), 1, 0}));
}

TEST(ListeningSockets, FindsOurOwnListener) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  auto before = list_listening_sockets();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(std::count_if(before->begin(), before->end(), [&](auto& s) { return s.port == port; }),
            0);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  auto after = list_listening_sockets();
  ASSERT_TRUE(after);
  auto it = std::find_if(after->begin(), after->end(), [&](auto& s) { return s.port == port; });
  ASSERT_NE(it, after->end());
  EXPECT_EQ(it->uid, ::geteuid());
  EXPECT_EQ(it->address, v4(127, 0, 0, 1));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(it->inode, st.st_ino);

  // The port listing finds it the same way, with this process as its owner.
  const auto listed = list_port_sockets();
  auto row = std::find_if(listed.begin(), listed.end(), [&](auto& s) { return s.port == port; });
  ASSERT_NE(row, listed.end());
  EXPECT_FALSE(row->v6);
  EXPECT_EQ(row->address, (std::array<std::uint8_t, 16>{127, 0, 0, 1}));
  EXPECT_EQ(row->uid, ::geteuid());
  EXPECT_EQ(row->inode, st.st_ino);
  EXPECT_EQ(row->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(row->command, process_command_name(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(row->command.has_value());
}

TEST(ListeningSockets, TellsAListenerOfAnotherUserFromOurOwn) {
  // Ours, on 127.0.0.1.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  EXPECT_FALSE(port_held_by_another_user(ntohs(a.sin_port)));
  // Nobody's.
  fd.reset();
  EXPECT_FALSE(port_held_by_another_user(ntohs(a.sin_port)));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::ForeignListener other;
  EXPECT_TRUE(port_held_by_another_user(other.port()));
  EXPECT_TRUE(other.untouched());
}

}  // namespace
}  // namespace quarlo
