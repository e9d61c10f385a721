// The preview's shared state: tokens and their cookie line, the listen-port
// setting, grants against the daemon's (fake) clock, TLS bridge entries, and
// the one writer of the listener's port, which the admin status and the
// relay's preview port read.
#include "preview/preview_state.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "daemon/server.h"
#include "preview/preview_proxy.h"
#include "server/app_state.h"
#include "support/fake_time.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

TEST(PreviewState, TokensAreTwentyFourUrlSafeCharactersAndDistinct) {
  const std::regex shape("^[A-Za-z0-9_-]{24}$");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string t = new_preview_token();
    ASSERT_TRUE(std::regex_match(t, shape)) << t;
    seen.insert(std::move(t));
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(PreviewState, CookieLine) {
  EXPECT_EQ(preview_cookie_line("abc", false), "Set-Cookie: pv=abc; Path=/; HttpOnly; SameSite=Lax\r\n");
  EXPECT_EQ(preview_cookie_line("abc", true),
            "Set-Cookie: pv=abc; Path=/; HttpOnly; SameSite=Lax; Secure\r\n");
}

TEST(PreviewState, ListenPortSettingIsReadOnceAtStart) {
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {" 5000", 0}, {"65536", 0}, {"0", 0}, {"", 0}, {"5000x", 0},
      {"+5000", 5000}, {"5000", 5000}, {"65535", 65535}, {std::nullopt, 0},
  };
  for (const auto& [value, want] : cases) {
    test::ScopedEnv env("QUARLO_PREVIEW_PORT", value);
    AppState state("t", DeviceTable{}, AppStateOptions{.settings = read_start_settings()});
    EXPECT_EQ(preview_listen_port(state), want) << value.value_or("(unset)");
  }
}

TEST(PreviewState, GrantsAreValidStrictlyBeforeTheirExpiry) {
  test::FakeTime time;
  PreviewState s({time.monotonic()});
  const std::string t = s.issue_grant(std::string("dev.local"));
  ASSERT_TRUE(s.valid_grant(t));
  EXPECT_EQ(s.valid_grant(t)->rewrite_host, "dev.local");
  EXPECT_FALSE(s.valid_grant(t)->learned_host);
  EXPECT_FALSE(s.valid_grant("unknown"));
  time.advance(1799999ms);
  EXPECT_TRUE(s.valid_grant(t)) << "accepted at 1799.999 s";
  time.advance(1ms);
  EXPECT_FALSE(s.valid_grant(t)) << "refused at exactly 1800 s";
  // An expired grant stays in the table and still takes a learned host.
  EXPECT_EQ(s.grant_count(), 1u);
  EXPECT_TRUE(s.store_learned_host(t, "localhost"));
  EXPECT_FALSE(s.store_learned_host("gone", "localhost"));
}

TEST(PreviewState, ExpiredGrantsArePrunedOnlyAboveAThousand) {
  test::FakeTime time;
  PreviewState s({time.monotonic()});
  for (int i = 0; i < 1000; ++i) s.issue_grant(std::nullopt);
  time.advance(1800s);  // all expired
  s.issue_grant(std::nullopt);
  EXPECT_EQ(s.grant_count(), 1001u) << "1000 held: nothing is pruned";
  const std::string fresh = s.issue_grant(std::nullopt);
  EXPECT_EQ(s.grant_count(), 2u) << "1001 held: the 1000 expired ones go";
  EXPECT_TRUE(s.valid_grant(fresh));
}

TEST(PreviewState, TlsBridgeEntriesCloseTheBridgesTheyReplace) {
  PreviewState s;
  int closed_a = 0, closed_b = 0;
  EXPECT_FALSE(s.tls_bridge_port(3000));
  s.record_tls_bridge(3000, {true, 41000, [&] { ++closed_a; }});
  EXPECT_EQ(s.tls_bridge_port(3000), 41000);
  s.record_tls_bridge(3000, {true, 41001, [&] { ++closed_b; }});
  EXPECT_EQ(s.tls_bridge_port(3000), 41001);
  EXPECT_EQ(closed_a, 1);
  EXPECT_EQ(closed_b, 0);
  s.forget_tls_port(3000);
  EXPECT_FALSE(s.tls_bridge_port(3000));
  EXPECT_EQ(closed_b, 1);
  s.forget_tls_port(3000);  // nothing left to forget
  EXPECT_EQ(closed_b, 1);
}

TEST(PreviewState, ResetEmptiesEverything) {
  PreviewState s;
  const auto t = s.issue_grant(std::nullopt);
  s.record_tls_bridge(1, {true, 2, {}});
  s.target_port = 3000;
  {
    auto held = s.lock_listener();
    EXPECT_EQ(held.port(), 0);
  }
  s.reset();
  EXPECT_FALSE(s.valid_grant(t));
  EXPECT_FALSE(s.tls_bridge_port(1));
  EXPECT_EQ(s.target_port.load(), 0);
  EXPECT_EQ(s.listener_port(), 0);
}

TEST(PreviewState, PublishedListenerPortIsWhatStatusAndTheRelayRead) {
  test::TempHome home;
  auto state = std::make_shared<AppState>("admin-token", DeviceTable{});
  EXPECT_EQ(active_preview_port(*state), 0);
  {
    auto held = preview_state(*state).lock_listener();
    publish_preview_listener(*state, held, 45678);
    EXPECT_EQ(held.port(), 45678);
  }
  EXPECT_EQ(preview_state(*state).listener_port(), 45678);
  EXPECT_EQ(active_preview_port(*state), 45678);
  // The relay's preview port source is this atomic.
  EXPECT_EQ(state->preview_listener_port.load(), 45678);

  Router router = build_router(state);
  Request req;
  req.method = "GET";
  req.target = "/admin/status";
  req.peer = *PeerAddress::parse("127.0.0.1");
  req.headers.add("Authorization", "Bearer admin-token");
  HttpResponse r = router.handle(req);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("\"previewPort\":45678"), std::string::npos) << r.body;
}

TEST(PreviewState, OneStatePerDaemonStateMadeOnce) {
  AppState state("t", DeviceTable{});
  std::vector<PreviewState*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &preview_state(state); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}


// A client that connects as the state ends: the listener may be past its
// accept while the loops are stopped, and must still find the runtime.
TEST(PreviewState, EndsCleanlyWhileAConnectionArrives) {
  for (int i = 0; i < 300; ++i) {
    auto state = std::make_unique<PreviewState>();
    auto port = start_preview_listener(*state, *PeerAddress::parse("127.0.0.1"), 0);
    ASSERT_TRUE(port) << port.error();
    test::HttpConnection client("127.0.0.1", *port);
    ASSERT_GE(client.fd(), 0);
    if (i % 2) std::this_thread::yield();
    state.reset();
  }
}

}  // namespace
}  // namespace quarlo
