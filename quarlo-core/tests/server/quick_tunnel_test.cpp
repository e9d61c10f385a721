// Quick tunnel detection: the command-line test, the scan over the real
// process table with a fake `cloudflared` running, and the 30-second cache.
#include "server/quick_tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "lib/fd.h"
#include "lib/spawn.h"
#include "platform/process_list.h"
#include "support/fake_time.h"
#include "support/fake_tunnel.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

TEST(QuickTunnel, CommandLinesThatShowATunnelToThePort) {
  struct Case {
    const char* line;
    bool shown;
  };
  const Case cases[] = {
      {"/usr/local/bin/cloudflared tunnel --url http://localhost:38787", true},
      {"cloudflared tunnel --no-autoupdate --url http://127.0.0.1:38787 --loglevel info", true},
      // A longer port that begins with the daemon's: plain substring tests.
      {"cloudflared tunnel --url http://127.0.0.1:387870", true},
      {"ngrok http --url http://127.0.0.1:38787", false},  // no cloudflared
      {"cloudflared tunnel --url http://127.0.0.1:3878", false},
      {"cloudflared tunnel --url=http://127.0.0.1:38787", false},
      {"cloudflared tunnel --url https://localhost:38787", false},
      {"cloudflared tunnel --url http://[::1]:38787", false},
      {"cloudflared tunnel run mytunnel", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shows_quick_tunnel({"bash", c.line, "sleep 5"}, "38787"), c.shown) << c.line;
  EXPECT_FALSE(shows_quick_tunnel({}, "38787"));
  // The word and the option may come from one line only.
  EXPECT_FALSE(shows_quick_tunnel({"cloudflared", "x --url http://localhost:38787"}, "38787"));
}

TEST(QuickTunnel, ThePortIsThePortVariableAsSet) {
  {
    test::ScopedEnv port("PORT", std::nullopt);
    EXPECT_EQ(quick_tunnel_port_text(), "38787");
  }
  for (const char* v : {"4000", " 4000", "+4000", "abc", ""}) {
    test::ScopedEnv port("PORT", v);
    EXPECT_EQ(quick_tunnel_port_text(), v);
  }
  test::ScopedEnv port("PORT", "\xff");
  EXPECT_EQ(quick_tunnel_port_text(), "38787");
}

TEST(QuickTunnel, TheScanFindsAFakeCloudflaredRunningWithThePort) {
  test::TempDir dir;
  // A port no test daemon gets (they listen on ephemeral ports), so tunnels
  // faked by tests running alongside cannot count here.
  test::ScopedEnv port("PORT", "1999");
  EXPECT_FALSE(detect_quick_tunnel());
  {
    // The option without the word is no tunnel.
    test::FakeTunnel other(dir.path(), "tunnel-helper", "http://127.0.0.1:1999");
    EXPECT_FALSE(detect_quick_tunnel());
  }
  {
    test::FakeTunnel wrong_port(dir.path(), "cloudflared", "http://127.0.0.1:1998");
    EXPECT_FALSE(detect_quick_tunnel());
  }
  test::FakeTunnel tunnel(dir.path(), "cloudflared", "http://localhost:1999");
  auto lines = list_process_command_lines();
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_TRUE(detect_quick_tunnel());
  tunnel.stop();
  EXPECT_FALSE(detect_quick_tunnel());
}

TEST(QuickTunnel, TheAnswerIsKeptForThirtyWholeSeconds) {
  test::FakeTime time;
  int scans = 0;
  bool running = false;
  QuickTunnelCache cache(time.monotonic(), [&] {
    ++scans;
    return running;
  });
  EXPECT_FALSE(cache.detected());
  EXPECT_EQ(scans, 1);
  running = true;
  time.advance(29999ms);
  EXPECT_FALSE(cache.detected());  // the first answer, repeated
  EXPECT_EQ(scans, 1);
  time.advance(1ms);
  EXPECT_TRUE(cache.detected());
  EXPECT_EQ(scans, 2);
  EXPECT_TRUE(cache.detected());
  EXPECT_EQ(scans, 2);
}

TEST(QuickTunnel, TheAgeCountsFromBeforeTheScanAndAFailedScanIsNoTunnel) {
  test::FakeTime time;
  int scans = 0;
  QuickTunnelCache slow(time.monotonic(), [&] {
    ++scans;
    time.advance(20s);  // a scan that takes a while
    return true;
  });
  EXPECT_TRUE(slow.detected());
  time.advance(10s);  // 30 s after the scan began, 10 s after it ended
  EXPECT_TRUE(slow.detected());
  EXPECT_EQ(scans, 2);

  QuickTunnelCache failing(time.monotonic(), []() -> bool { throw std::runtime_error("no /proc"); });
  EXPECT_FALSE(failing.detected());
}

}  // namespace
}  // namespace quarlo
