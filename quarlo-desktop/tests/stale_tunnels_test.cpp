// The stale tunnel clean-up against real processes: stand-in `cloudflared`
// programs of the test's own, with the services told which of them the
// service manager runs (every other process on the machine counts as its,
// so nothing but the test's own processes can be stopped).
#include "quarlo-desktop/src/lib/stale_tunnels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop_fakes.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "support/test_support.h"
#include "tunnel_process.h"

namespace quarlo::test {
namespace {

using desktop::clean_stale_preview_tunnel;
using desktop::stop_stale_quick_tunnels;

constexpr uid_t kNobody = 65534;

TEST(StaleTunnels, ProcessIdsAreUnsigned32BitDecimalsThatNameAProcess) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"1234", 1234},
      {"+1234", 1234},
      {"0001234", 1234},
      {"2147483647", 2147483647},
      {"-1234", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"abc", std::nullopt},
      {"4294967296", std::nullopt},  // past 32 bits
      {"99999999999999999999999", std::nullopt},
      // A 32-bit number, but kill(2) would take these for a group or for
      // every process.
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"4294967295", std::nullopt},
      {"2147483648", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::parse_pid(c.text), c.pid) << c.text;
}

TEST(StaleTunnels, AQuickTunnelToTheDaemonIsToldByItsArguments) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool tunnel;
  };
  const Case cases[] = {
      {{"cloudflared", "tunnel", "--url", "http://localhost:38787"}, true},
      {{"/usr/bin/cloudflared", "tunnel", "--no-autoupdate", "--url", "http://localhost:38787"}, true},
      {{"cloudflared", "--url", "http://localhost:38787", "tunnel"}, true},
      {{"cloudflared", "tunnel", "--url=http://localhost:38787"}, true},
      {{"cloudflared", "tunnel", "--url", "http://localhost:9999"}, false},
      {{"cloudflared", "tunnel", "--url", "http://localhost:387870"}, false},
      {{"cloudflared", "tunnel", "--url", "http://127.0.0.1:38787"}, false},
      {{"cloudflared", "tunnel", "--url", "https://localhost:38787"}, false},
      {{"cloudflared", "tunnel", "--url"}, false},
      {{"cloudflared", "access", "--url", "http://localhost:38787"}, false},
      {{"cloudflared", "tunnel", "--hostname", "--url http://localhost:38787"}, false},
      {{"tunnel", "--url", "http://localhost:38787"}, false},  // "tunnel" is the program here
      {{"cloudflared tunnel --url http://localhost:38787"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(desktop::is_quick_tunnel_to_daemon(c.args), c.tunnel) << shown;
  }
}

TEST(StaleTunnels, AProcessIsACloudflaredOfOursByItsExecutableAndRealUser) {
  TunnelProcess tunnel({.args = {"tunnel"}});
  ASSERT_TRUE(tunnel.started());
  EXPECT_EQ(desktop::process_program_name(tunnel.pid()), "cloudflared");
  EXPECT_TRUE(desktop::runs_cloudflared_of(tunnel.pid(), ::getuid()));
  EXPECT_FALSE(desktop::runs_cloudflared_of(tunnel.pid(), ::getuid() + 1));
  EXPECT_FALSE(desktop::runs_cloudflared_of(::getpid(), ::getuid()));
  EXPECT_EQ(desktop::process_program_name(::getpid()), "quarlo-desktop-tests");
}

class QuickTunnels : public testing::Test {
 protected:
  // Runs the clean-up with only `candidate` stoppable, as this program or
  // as `self`; how the candidate then ended.
  int sweep(TunnelProcess& candidate, bool listed = false, std::optional<pid_t> self = std::nullopt) {
    EXPECT_TRUE(candidate.started());
    services_.stoppable = {candidate.pid()};
    if (listed) services_.listed = {candidate.pid()};
    stop_stale_quick_tunnels(services_, self.value_or(::getpid()));
    return candidate.finish();
  }
  CallLog log_;
  RecordingServices services_{log_};
};

const std::vector<std::string> kQuickTunnel{"tunnel", "--url", "http://localhost:38787"};

TEST_F(QuickTunnels, OursToTheDefaultPortIsStopped) {
  TunnelProcess tunnel({.args = kQuickTunnel});
  EXPECT_EQ(sweep(tunnel), TunnelProcess::kStopped);
  TunnelProcess joined({.args = {"tunnel", "--url=http://localhost:38787"}});
  EXPECT_EQ(sweep(joined), TunnelProcess::kStopped);
  // Nothing of the clean-up goes to the log.
  EXPECT_TRUE(log_.calls().empty());
}

TEST_F(QuickTunnels, ATunnelToAnotherPortIsLeftAlone) {
  TunnelProcess tunnel({.args = {"tunnel", "--url", "http://localhost:9999"}});
  EXPECT_EQ(sweep(tunnel), TunnelProcess::kRanOn);
}

TEST_F(QuickTunnels, AnotherUsersTunnelIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TunnelProcess tunnel({.args = kQuickTunnel, .uid = kNobody});
  EXPECT_EQ(sweep(tunnel), TunnelProcess::kRanOn);
}

TEST_F(QuickTunnels, TheServiceManagersTunnelIsLeftAlone) {
  TunnelProcess tunnel({.args = kQuickTunnel});
  EXPECT_EQ(sweep(tunnel, /*listed=*/true), TunnelProcess::kRanOn);
}

TEST_F(QuickTunnels, AProgramThatOnlyMentionsTheWordsIsLeftAlone) {
  // What a listing of command lines would show as such a tunnel.
  TunnelProcess sleeper({.name = "sleep", .args = {"cloudflared", "tunnel", "--url", "http://localhost:38787"}});
  EXPECT_EQ(sweep(sleeper), TunnelProcess::kRanOn);
}

TEST_F(QuickTunnels, TheDesktopNeverStopsItself) {
  TunnelProcess tunnel({.args = kQuickTunnel});
  EXPECT_EQ(sweep(tunnel, false, tunnel.pid()), TunnelProcess::kRanOn);
}

TEST_F(QuickTunnels, TheBuiltInServicesStopATunnelOutsideTheService) {
  // The test's processes run in no `quarlo.service`: the built-in services
  // count them as left over.
  TunnelProcess quick({.args = kQuickTunnel});
  ASSERT_TRUE(quick.started());
  auto builtin = desktop::make_builtin_services();
  stop_stale_quick_tunnels(*builtin, ::getpid());
  EXPECT_EQ(quick.finish(), TunnelProcess::kStopped);

  TunnelProcess preview({.args = kQuickTunnel});
  ASSERT_TRUE(preview.started());
  TempDir data;
  put_file(data.file("cloudflared-preview.pid"), std::to_string(preview.pid()));
  clean_stale_preview_tunnel(*builtin, data.path(), ::getpid());
  EXPECT_EQ(preview.finish(), TunnelProcess::kStopped);
}

class PreviewTunnel : public testing::Test {
 protected:
  std::string file(const char* name) const { return data_.file(name); }
  bool exists(const char* name) const { return ::access(file(name).c_str(), F_OK) == 0; }
  void clean(pid_t self = ::getpid()) { clean_stale_preview_tunnel(services_, data_.path(), self); }

  TempDir data_;
  CallLog log_;
  RecordingServices services_{log_};
};

TEST_F(PreviewTunnel, APortFileAloneLeavesAnEmptyLogAndGoes) {
  put_file(file("cloudflared-preview.port"), "8080\n");
  clean();
  EXPECT_FALSE(exists("cloudflared-preview.port"));
  EXPECT_EQ(file_text(file("cloudflared-preview.log")), "");
}

TEST_F(PreviewTunnel, WithNeitherFileNothingHappens) {
  put_file(file("cloudflared-preview.log"), "old lines\n");
  clean();
  EXPECT_EQ(file_text(file("cloudflared-preview.log")), "old lines\n");
}

TEST_F(PreviewTunnel, AnOldLogIsEmptied) {
  put_file(file("cloudflared-preview.log"), "old lines\n");
  put_file(file("cloudflared-preview.pid"), "abc");
  clean();
  EXPECT_EQ(file_text(file("cloudflared-preview.log")), "");
}

TEST_F(PreviewTunnel, APidFileNamingNoTunnelIsRemovedAndStopsNothing) {
  // A tunnel that stands for the desktop itself: named by the file, never
  // stopped.
  TunnelProcess self({.args = kQuickTunnel});
  services_.stoppable = {self.pid()};
  for (std::string text : {std::to_string(self.pid()), std::string("abc"), std::string("-1"), std::string("0")}) {
    put_file(file("cloudflared-preview.pid"), text + "\n");
    put_file(file("cloudflared-preview.port"), "8080");
    clean(self.pid());
    EXPECT_FALSE(exists("cloudflared-preview.pid")) << text;
    EXPECT_FALSE(exists("cloudflared-preview.port")) << text;
    EXPECT_EQ(file_text(file("cloudflared-preview.log")), "") << text;
  }
  EXPECT_EQ(self.finish(), TunnelProcess::kRanOn);
}

TEST_F(PreviewTunnel, APidFileNamingALiveCloudflaredStopsIt) {
  // Whatever its arguments: the file names it.
  TunnelProcess tunnel({.args = {"tunnel", "--url", "http://localhost:5173"}});
  services_.stoppable = {tunnel.pid()};
  put_file(file("cloudflared-preview.pid"), " +" + std::to_string(tunnel.pid()) + "\n");
  clean();
  EXPECT_FALSE(exists("cloudflared-preview.pid"));
  EXPECT_EQ(tunnel.finish(), TunnelProcess::kStopped);
}

TEST_F(PreviewTunnel, APidFileNamingAnotherProgramOrTheManagersTunnelStopsNothing) {
  TunnelProcess sleeper({.name = "sleep", .args = {"cloudflared"}});
  TunnelProcess managed({.args = {"tunnel"}});
  services_.stoppable = {sleeper.pid(), managed.pid()};
  services_.listed = {managed.pid()};
  for (pid_t pid : {sleeper.pid(), managed.pid()}) {
    put_file(file("cloudflared-preview.pid"), std::to_string(pid));
    clean();
    EXPECT_FALSE(exists("cloudflared-preview.pid"));
  }
  EXPECT_EQ(sleeper.finish(), TunnelProcess::kRanOn);
  EXPECT_EQ(managed.finish(), TunnelProcess::kRanOn);
}

TEST_F(PreviewTunnel, TheLogIsNeverEmptiedThroughALink) {
  put_file(file("elsewhere.txt"), "keep me\n");
  ASSERT_EQ(::symlink(file("elsewhere.txt").c_str(), file("cloudflared-preview.log").c_str()), 0);
  put_file(file("cloudflared-preview.port"), "8080");
  clean();
  EXPECT_EQ(file_text(file("elsewhere.txt")), "keep me\n");
  EXPECT_FALSE(exists("cloudflared-preview.port"));
}

TEST_F(PreviewTunnel, TheQuickTunnelConfigurationGoesAndItsAbsenceIsFine) {
  put_file(file("cloudflared-quick.yml"), "url: http://localhost:38787\n");
  desktop::remove_quick_tunnel_config(data_.path());
  EXPECT_FALSE(exists("cloudflared-quick.yml"));
  desktop::remove_quick_tunnel_config(data_.path());
  EXPECT_FALSE(exists("cloudflared-quick.yml"));
}

}  // namespace
}  // namespace quarlo::test
