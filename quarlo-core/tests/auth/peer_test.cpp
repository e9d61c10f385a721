// Peer classification: admin paths, loopback and private-network peers,
// forwarding headers, header lookup, the relay marker and the client key the
// failure limiters count by.
#include "auth/peer.h"

#include <gtest/gtest.h>

#include "auth/peer.h"

namespace quarlo {
namespace {

PeerAddress peer(std::string_view text) {
  auto p = PeerAddress::parse(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(PeerAddress::v4({0, 0, 0, 0}));
}

std::string marked(std::string_view rest) { return relay_marker() + " " + std::string(rest); }

TEST(PeerAddress, ParsesAndPrintsWithoutPort) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {"192.168.1.20", "192.168.1.20"},
           {"::1", "::1"},
           {"0:0:0:0:0:0:0:1", "::1"},
           {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
           {"fe80::1%eth0", "fe80::1"},
           {"1.2.3.4:80", nullptr},
           {"[::1]", nullptr},
           {"[::1]:80", nullptr},
           {"1.2.3.4%eth0", nullptr},
           {"", nullptr},
           {"localhost", nullptr},
       }) {
    auto p = PeerAddress::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->to_string(), c.out) << c.in;
  }
  EXPECT_EQ(PeerAddress::v4({10, 1, 2, 3}).to_string(), "10.1.2.3");
  EXPECT_EQ(PeerAddress::v4({127, 0, 0, 1}), peer("127.0.0.1"));
  EXPECT_NE(peer("127.0.0.1"), peer("::ffff:127.0.0.1"));
}

TEST(PeerClassification, AdminPaths) {
  for (auto p : {"/admin", "/admin/", "/admin/token", "/admin?x=1", "/admin/devices/a?b=/c"})
    EXPECT_TRUE(is_admin_path(p)) << p;
  for (auto p : {"/", "", "/admin-x", "/adminx", "/administrator", "/Admin", "/x/admin",
                 "/sessions?next=/admin/token", "admin"})
    EXPECT_FALSE(is_admin_path(p)) << p;
}

TEST(PeerClassification, LoopbackPeers) {
  for (auto p :
       {"127.0.0.1", "127.255.255.254", "127.1.2.3", "::1", "::ffff:127.0.0.1", "::ffff:127.9.9.9"})
    EXPECT_TRUE(is_loopback_peer(peer(p))) << p;
  for (auto p : {"128.0.0.1", "126.255.255.255", "10.0.0.1", "::2", "::", "::ffff:10.0.0.1",
                 "::127.0.0.1", "fe80::1", "0.0.0.0"})
    EXPECT_FALSE(is_loopback_peer(peer(p))) << p;
}

TEST(PeerClassification, PrivateNetworkPeers) {
  const HeaderList none;
  for (auto p : {"10.0.0.1", "10.255.255.255", "127.0.0.1", "169.254.1.1", "172.16.0.1",
                 "172.31.255.255", "192.168.0.1", "192.168.255.255", "::ffff:192.168.1.1",
                 "::ffff:10.2.3.4", "::1", "fc00::1", "fd12:3456::1", "fe80::1", "febf::1"})
    EXPECT_TRUE(is_private_network_peer(peer(p), none)) << p;
  for (auto p : {"172.15.0.1", "172.32.0.1", "100.64.0.1", "169.253.1.1", "192.169.0.1", "11.0.0.1",
                 "8.8.8.8", "::ffff:8.8.8.8", "fec0::1", "fbff::1", "2001:db8::1", "::2", "::"})
    EXPECT_FALSE(is_private_network_peer(peer(p), none)) << p;

  // Any forwarding header, even empty or not text, makes the peer not private.
  for (auto name : {"x-forwarded-for", "X-Forwarded-For", "cf-connecting-ip", "forwarded"}) {
    for (auto value : {"", "203.0.113.1", "\x80"}) {
      HeaderList h{{name, value}};
      EXPECT_TRUE(has_forwarding_header(h)) << name;
      EXPECT_FALSE(is_private_network_peer(peer("192.168.1.2"), h)) << name;
    }
  }
  HeaderList other{{"x-forwarded-proto", "https"}, {"x-quarlo-peer", "x y"}};
  EXPECT_FALSE(has_forwarding_header(other));
  EXPECT_TRUE(is_private_network_peer(peer("192.168.1.2"), other));
}

TEST(PeerClassification, HeaderLookupFirstValueAndTextRule) {
  HeaderList h{{"X-Nonce", "first"},    {"x-nonce", "second"},     {"x-tab", "a\tb"},
               {"x-del", "a\x7f"},      {"x-high", "caf\xc3\xa9"}, {"x-nl", "a\nb"},
               {"x-bad-first", "\x01"}, {"x-bad-first", "fine"},   {"x-empty", ""}};
  EXPECT_EQ(find_header("x-nonce", h), "first");
  EXPECT_EQ(header_text("X-NONCE", h), "first");
  EXPECT_EQ(header_text("x-tab", h), "a\tb");
  EXPECT_EQ(header_text("x-empty", h), "");
  for (auto name : {"x-del", "x-high", "x-nl", "x-bad-first"}) {
    EXPECT_TRUE(find_header(name, h)) << name;
    EXPECT_FALSE(header_text(name, h)) << name;
  }
  EXPECT_FALSE(find_header("x-missing", h));
}

TEST(RelayMarker, ThirtyTwoLowercaseHexStableForTheProcess) {
  const std::string& m = relay_marker();
  ASSERT_EQ(m.size(), 32u);
  for (char c : m) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << m;
  EXPECT_EQ(&relay_marker(), &m);
  EXPECT_EQ(relay_marker(), m);
}

TEST(RelayMarker, PeerFromHeader) {
  std::string wrong = relay_marker();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  std::string upper = relay_marker();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool has_letter = upper != relay_marker();

  EXPECT_EQ(relay_peer_from_header(marked("203.0.113.9")), "203.0.113.9");
  EXPECT_EQ(relay_peer_from_header(marked("  phone key \t")), "phone key");
  EXPECT_FALSE(relay_peer_from_header(marked("")));
  EXPECT_FALSE(relay_peer_from_header(marked("   ")));
  EXPECT_FALSE(relay_peer_from_header(relay_marker()));
  EXPECT_FALSE(relay_peer_from_header(wrong + " 203.0.113.9"));
  EXPECT_FALSE(relay_peer_from_header(relay_marker() + "0 203.0.113.9"));
  EXPECT_FALSE(relay_peer_from_header(relay_marker().substr(1) + " 203.0.113.9"));
  EXPECT_FALSE(relay_peer_from_header(" " + marked("203.0.113.9")));
  if (has_letter) {
    EXPECT_FALSE(relay_peer_from_header(upper + " 203.0.113.9"));
  }
}

TEST(ClientAddress, ForwardedNamesBelievedOnlyFromNarrowLoopback) {
  std::string wrong = relay_marker();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* peer;
    HeaderList headers;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {{"x-quarlo-peer", marked("phone-7")}}, "phone-7"},
      {"127.0.0.1",
       {{"x-quarlo-peer", marked("phone-7")}, {"cf-connecting-ip", "198.51.100.4"}},
       "phone-7"},
      {"::1", {{"X-Quarlo-Peer", marked("phone-8")}}, "phone-8"},
      {"127.3.2.1", {{"cf-connecting-ip", " 198.51.100.4 "}}, "198.51.100.4"},
      // A wrong marker falls through to the tunnel client's header.
      {"127.0.0.1",
       {{"x-quarlo-peer", wrong + " phone-7"}, {"cf-connecting-ip", "198.51.100.4"}},
       "198.51.100.4"},
      {"127.0.0.1",
       {{"x-quarlo-peer", marked("   ")}, {"cf-connecting-ip", "198.51.100.4"}},
       "198.51.100.4"},
      {"127.0.0.1",
       {{"x-quarlo-peer", marked("phone\x01")}, {"cf-connecting-ip", "198.51.100.4"}},
       "198.51.100.4"},
      {"127.0.0.1", {{"cf-connecting-ip", "   "}}, "127.0.0.1"},
      {"127.0.0.1", {{"cf-connecting-ip", "198.51.100.\xff"}}, "127.0.0.1"},
      // x-forwarded-for never names a client.
      {"127.0.0.1", {{"x-forwarded-for", "198.51.100.4"}}, "127.0.0.1"},
      {"::1", {{"x-forwarded-for", "198.51.100.4"}, {"forwarded", "for=1.2.3.4"}}, "::1"},
      // A mapped loopback address is not trusted to name anyone.
      {"::ffff:127.0.0.1",
       {{"x-quarlo-peer", marked("phone-7")}, {"cf-connecting-ip", "198.51.100.4"}},
       "::ffff:127.0.0.1"},
      {"192.168.1.5",
       {{"x-quarlo-peer", marked("phone-7")}, {"cf-connecting-ip", "198.51.100.4"}},
       "192.168.1.5"},
      {"2001:db8:0:0:0:0:0:1", {{"cf-connecting-ip", "198.51.100.4"}}, "2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_address(peer(c.peer), c.headers), c.key) << c.peer;
}

}  // namespace
}  // namespace quarlo
