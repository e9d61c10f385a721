// The loopback target of a relayed request and the header list it carries.
#include "devices/relay_target.h"

#include <gtest/gtest.h>

#include "auth/peer.h"

namespace quarlo {
namespace {

const std::optional<ExecutorPeer> kTunnel;  // the relay tunnel's executor: no peer
const std::optional<ExecutorPeer> kE2eLocal = ExecutorPeer{"10.0.0.7", false};
const std::optional<ExecutorPeer> kE2eRemote = ExecutorPeer{"198.51.100.4", true};

FrameHeaders headers(std::string_view text) { return *json::parse_strict_ordered(text); }

TEST(LoopbackUrl, Table) {
  struct Case {
    const char* path;
    const std::optional<ExecutorPeer>* peer;
    bool preview;
    const char* target;  // accepted: the request target
    const char* error;   // refused: the message
  };
  const LoopbackRefusal bad{"bad url", 400, 1008};
  for (const Case& c : std::initializer_list<Case>{
           {"", &kTunnel, false, nullptr, "bad url"},
           {"x", &kTunnel, false, nullptr, "bad url"},
           {"//h/x", &kTunnel, false, nullptr, "bad url"},
           {"/a\\b", &kTunnel, false, nullptr, "bad url"},
           {"/x?q=1", &kTunnel, false, "/x?q=1", nullptr},
           {"/x?q=1#frag", &kTunnel, false, "/x?q=1", nullptr},
           {"/x#frag", &kTunnel, false, "/x", nullptr},
           {"/admin", &kTunnel, false, nullptr, "admin API is loopback-only"},
           {"/ADMIN/devices", &kTunnel, false, nullptr, "admin API is loopback-only"},
           {"/x/../admin", &kTunnel, false, nullptr, "admin API is loopback-only"},
           {"/%2e%2e/admin", &kTunnel, false, nullptr, "admin API is loopback-only"},
           {"/x/%2E./admin/status", &kE2eLocal, false, nullptr, "admin API is loopback-only"},
           {"/ad\tmin", &kTunnel, false, nullptr, "admin API is loopback-only"},
           {"/admin?x=1", &kE2eLocal, false, nullptr, "admin API is loopback-only"},
           {"/adminx", &kTunnel, false, "/adminx", nullptr},
           {"/%61dmin", &kTunnel, false, "/%61dmin", nullptr},
           {"/admin", &kTunnel, true, "/admin", nullptr},
           {"/admin/x", &kE2eLocal, true, "/admin/x", nullptr},
           {"/e2e", &kE2eLocal, false, nullptr, "nested e2e channel"},
           {"/E2E", &kE2eRemote, false, nullptr, "nested e2e channel"},
           {"/x/../e2e?v=1", &kE2eLocal, false, nullptr, "nested e2e channel"},
           {"/e2e/x", &kE2eLocal, false, "/e2e/x", nullptr},
           {"/e2e", &kTunnel, false, "/e2e", nullptr},
           // Dot segments resolve; other escapes stay; unsafe bytes are
           // escaped; trailing controls go.
           {"/a/./b/../c", &kTunnel, false, "/a/c", nullptr},
           {"/a/..", &kTunnel, false, "/", nullptr},
           {"/a/%2e", &kTunnel, false, "/a/", nullptr},
           {"/../../x", &kTunnel, false, "/x", nullptr},
           {"/a b\"<>`{}\x7f", &kTunnel, false, "/a%20b%22%3C%3E%60%7B%7D%7F", nullptr},
           {"/s?a b'\"<>`{}", &kTunnel, false, "/s?a%20b%27%22%3C%3E`{}", nullptr},
           {"/caf\xc3\xa9", &kTunnel, false, "/caf%C3%A9", nullptr},
           {"/x%2Fy%zz", &kTunnel, false, "/x%2Fy%zz", nullptr},
           {"/x \x01", &kTunnel, false, "/x", nullptr},
           {"/a\r\n/b", &kTunnel, false, "/a/b", nullptr},
       }) {
    auto r = loopback_url("http", 38787, c.path, *c.peer, c.preview);
    if (c.target) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_EQ(r->target(), c.target) << c.path;
      EXPECT_EQ(r->port, 38787);
      EXPECT_EQ(r->text(), std::string("http://127.0.0.1:38787") + c.target);
    } else {
      ASSERT_FALSE(r) << c.path << " gave " << r->target();
      EXPECT_EQ(r.error().message, c.error) << c.path;
      EXPECT_EQ(r.error().close_code, 1008);
      const std::uint16_t status = std::string_view(c.error) == kAdminLoopbackOnly ? 403 : 400;
      EXPECT_EQ(r.error().status, status) << c.path;
    }
  }
}

TEST(LoopbackUrl, HostIsAlwaysLoopbackWithThePort) {
  auto ws = loopback_url("ws", 40001, "/ws?x=1", kE2eLocal, false);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->text(), "ws://127.0.0.1:40001/ws?x=1");
  // Text that would name another host in a URL of its own stays a path.
  for (const char* path : {"/@evil.test/x", "/\t/evil.test/x", "/:80@evil.test"}) {
    auto r = loopback_url("http", 40001, path, kTunnel, false);
    ASSERT_TRUE(r) << path;
    EXPECT_TRUE(r->text().starts_with("http://127.0.0.1:40001/")) << r->text();
  }
  auto default_port = loopback_url("http", 80, "/x", kTunnel, false);
  ASSERT_TRUE(default_port);
  EXPECT_EQ(default_port->port, 80);
  EXPECT_EQ(default_port->text(), "http://127.0.0.1/x");
}

TEST(RewriteRelayHeaders, DroppedNamesAndOrder) {
  const FrameHeaders phone = headers(
      R"({"Host":"evil","CONNECTION":"close","upgrade":"websocket","Content-Length":"5",)"
      R"("Transfer-Encoding":"chunked","Sec-WebSocket-Key":"k","sec-websocket-version":"13",)"
      R"("Sec-WebSocket-Extensions":"x","X-Quarlo-Peer":"forged","x-QUARLO-channel":"e2e",)"
      R"("Authorization":"Bearer t","X-Num":5,"X-Arr":["a"],"Origin":"https://app",)"
      R"("sec-websocket-protocol":"sig.v1","X-Forwarded-Host":"h","Forwarded":"for=1",)"
      R"("X-Real-IP":"1.2.3.4","CF-Connecting-IP":"5.6.7.8","X-Forwarded-Proto":"http",)"
      R"("x-forwarded-for":"9.9.9.9","X-Value":" keep\tme "})");
  const HeaderPairs kept_always = {{"authorization", "Bearer t"},
                                   {"origin", "https://app"},
                                   {"sec-websocket-protocol", "sig.v1"}};
  HeaderPairs tunnel = kept_always;
  tunnel.insert(tunnel.end(), {{"x-forwarded-host", "h"},
                               {"forwarded", "for=1"},
                               {"x-real-ip", "1.2.3.4"},
                               {"cf-connecting-ip", "5.6.7.8"},
                               {"x-forwarded-proto", "http"},
                               {"x-forwarded-for", "9.9.9.9"},
                               {"x-value", " keep\tme "},
                               {"x-quarlo-channel", "relay"}});
  EXPECT_EQ(rewrite_relay_headers(kTunnel, phone, "https"), tunnel);

  HeaderPairs e2e = kept_always;
  e2e.insert(e2e.end(), {{"x-value", " keep\tme "},
                         {"x-quarlo-peer", relay_marker() + " 10.0.0.7"},
                         {"x-quarlo-channel", "e2e"}});
  EXPECT_EQ(rewrite_relay_headers(kE2eLocal, phone, "https"), e2e);
}

TEST(RewriteRelayHeaders, AddedHeaders) {
  EXPECT_EQ(rewrite_relay_headers(kTunnel, headers(R"({"x-forwarded-for":"203.0.113.9"})"), "https"),
            (HeaderPairs{{"x-forwarded-for", "203.0.113.9"},
                         {"x-forwarded-proto", "https"},
                         {"x-quarlo-channel", "relay"}}));
  EXPECT_EQ(rewrite_relay_headers(kTunnel, headers(R"({"x-forwarded-for":"203.0.113.9"})"), "wss"),
            (HeaderPairs{{"x-forwarded-for", "203.0.113.9"},
                         {"x-forwarded-proto", "wss"},
                         {"x-quarlo-channel", "relay"}}));
  EXPECT_EQ(rewrite_relay_headers(kTunnel, FrameHeaders(), "https"),
            (HeaderPairs{{"x-forwarded-for", "127.0.0.1"},
                         {"x-forwarded-proto", "https"},
                         {"x-quarlo-channel", "relay"}}));
  // An empty forwarding value counts as kept: no loopback address is added.
  EXPECT_EQ(rewrite_relay_headers(kTunnel, headers(R"({"x-forwarded-for":""})"), "https"),
            (HeaderPairs{{"x-forwarded-for", ""},
                         {"x-forwarded-proto", "https"},
                         {"x-quarlo-channel", "relay"}}));

  const FrameHeaders phone =
      headers(R"({"x-forwarded-for":"1.1.1.1","cf-connecting-ip":"2.2.2.2","a":"b"})");
  EXPECT_EQ(rewrite_relay_headers(kE2eLocal, phone, "https"),
            (HeaderPairs{{"a", "b"},
                         {"x-quarlo-peer", relay_marker() + " 10.0.0.7"},
                         {"x-quarlo-channel", "e2e"}}));
  EXPECT_EQ(rewrite_relay_headers(kE2eRemote, phone, "wss"),
            (HeaderPairs{{"a", "b"},
                         {"x-forwarded-for", "198.51.100.4"},
                         {"cf-connecting-ip", "198.51.100.4"},
                         {"x-forwarded-proto", "wss"},
                         {"x-quarlo-peer", relay_marker() + " 198.51.100.4"},
                         {"x-quarlo-channel", "e2e"}}));
}

TEST(RewriteRelayHeaders, StampedPeerIsAccepted) {
  auto list = rewrite_relay_headers(kE2eRemote, FrameHeaders(), "https");
  auto peer = std::find_if(list.begin(), list.end(),
                           [](const auto& h) { return h.first == "x-quarlo-peer"; });
  ASSERT_NE(peer, list.end());
  EXPECT_EQ(relay_peer_from_header(peer->second), "198.51.100.4");
}

TEST(RewritePreviewHeaders, HostFromForwardedHost) {
  EXPECT_EQ(rewrite_preview_headers(kTunnel,
                                    headers(R"({"x-forwarded-host":" [::1]:8080 , other"})"),
                                    "https"),
            (HeaderPairs{{"x-forwarded-host", " [::1]:8080 , other"},
                         {"x-forwarded-for", "127.0.0.1"},
                         {"x-forwarded-proto", "https"},
                         {"x-quarlo-channel", "relay"},
                         {"host", "[::1]:8080"}}));
  // A refused value adds no host; the first kept one decides.
  auto refused = rewrite_preview_headers(
      kTunnel, headers(R"({"X-Forwarded-Host":"bad host","x-forwarded-host":"ok.test"})"),
      "https");
  EXPECT_TRUE(std::none_of(refused.begin(), refused.end(),
                           [](const auto& h) { return h.first == "host"; }));
}

TEST(ForwardedHost, Table) {
  EXPECT_EQ(forwarded_host("example.test"), "example.test");
  EXPECT_EQ(forwarded_host("[::1]:8080"), "[::1]:8080");
  EXPECT_EQ(forwarded_host("  a.test , b.test"), "a.test");
  EXPECT_EQ(forwarded_host(std::string(260, 'a')), std::string(260, 'a'));
  EXPECT_FALSE(forwarded_host(std::string(261, 'a')));
  EXPECT_FALSE(forwarded_host("exa mple.test"));
  EXPECT_FALSE(forwarded_host(""));
  EXPECT_FALSE(forwarded_host(" , a.test"));
  EXPECT_FALSE(forwarded_host("a_b.test"));
  EXPECT_FALSE(forwarded_host("a.test/x"));
}

}  // namespace
}  // namespace quarlo
