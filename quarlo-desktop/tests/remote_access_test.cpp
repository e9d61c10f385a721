// Remote access supervised by the desktop: the switch's move into
// config.json, then the real in-process daemon on a free port with a
// temporary HOME, linked to a fake cloud whose relay hub is a fake too:
// the claim, the relay's message, the published status, refusals by the
// hub, the watcher following the switch and the secrets, and the exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/cloud_link.h"
#include "foundation/cloud_notices.h"
#include "foundation/relay_tunnel.h"
#include "foundation/secret_store.h"
#include "foundation/settings.h"
#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/exit_path.h"
#include "quarlo-desktop/src/lib/ipc/commands_remote.h"
#include "quarlo-desktop/src/lib/remote_access.h"
#include "quarlo-desktop/src/lib/remote_switch.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/fake_relay_hub.h"
#include "support/http_client.h"
#include "support/test_support.h"
#include "bundled_env.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(RemoteSwitchMigration, TheOlderMarkerMovesIntoConfigOnce) {
  struct Case {
    const char* name;
    std::optional<const char*> config;  // config.json before
    bool marker;                        // desktop-tunnel.enabled before
    bool migrated_before;
    bool migrated_after;
    bool wanted;
    std::optional<bool> remote_after;  // "remote" in config.json after
  };
  const Case cases[] = {
      {"marker wins over false", R"({"remote":false})", true, false, true, true, true},
      {"no marker turns true off", R"({"remote":true})", false, false, true, false, false},
      {"marker without a switch", std::nullopt, true, false, true, true, true},
      {"nothing to move", std::nullopt, false, false, true, false, std::nullopt},
      {"damaged file keeps the marker", "{not json", true, false, false, true, std::nullopt},
      {"damaged once migrated is off", "{not json", true, true, true, false, std::nullopt},
      {"migrated before: nothing changes", R"({"remote":true})", false, true, true, true, true},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    const std::string data = home.data_dir();
    if (c.config) test::put_file(data + "/config.json", *c.config);
    if (c.marker) test::put_file(data + "/" + kTunnelMarkerName, "1");
    if (c.migrated_before) test::put_file(data + "/" + kRemoteMigratedName, "1");
    // Twice: a failed step is tried again and a done one not redone.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(migrate_desktop_remote_setting(data), c.migrated_after) << c.name << " " << round;
      EXPECT_EQ(exists(data + "/" + kRemoteMigratedName), c.migrated_after) << c.name;
      EXPECT_EQ(remote_access_wanted(data), c.wanted) << c.name;
      EXPECT_EQ(read_remote_switch(data + "/config.json"), c.remote_after) << c.name;
    }
  }
}

TEST(RemoteSwitchMigration, OnlyABooleanRemoteInOneObjectCounts) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {R"({"remote":true})", true},   {R"({"remote":false,"port":1})", false}, {R"({"remote":"true"})", std::nullopt},
      {R"([{"remote":true}])", std::nullopt}, {R"({"remote":true} x)", std::nullopt}, {"", std::nullopt},
  };
  test::TempHome home;
  const std::string path = home.data_dir() + "/config.json";
  EXPECT_EQ(read_remote_switch(path), std::nullopt) << "missing";
  for (const auto& [text, expected] : cases) {
    test::put_file(path, text);
    EXPECT_EQ(read_remote_switch(path), expected) << text;
  }
}

constexpr const char* kClaimPath = "/api/native/tunnel/claim";

std::string claim_answer(const std::string& hostname, const std::string& token) {
  return R"({"hostname":")" + hostname + R"(","publicUrl":"https://)" + hostname + R"(","token":")" + token +
         R"("})";
}

class RemoteAccessTest : public testing::Test {
 protected:
  RemoteAccessTest() {
    (void)desktop_runtime();
    context_.home = home_.path();
    context_.data_dir = home_.data_dir();
    context_.log_dir = home_.path() + "/logs";
    context_.shipped_program = QUARLO_SHIPPED_TOOL;
    cloud_.forward("/api/relay/tunnel", hub_.port());
    link_rejected = false;
  }
  ~RemoteAccessTest() override {
    (void)stop_remote_access();
    (void)stop_bundled_server();
    EXPECT_TRUE(wait_for_stopped_server(30s));
  }

  void start_daemon() { ASSERT_EQ(start_bundled(context_).kind, DaemonStartOutcome::Kind::kStarted); }
  void link() { ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://x.example","token":"link-tok"})")); }
  void switch_on() { ASSERT_TRUE(persist_remote_access(context_.data_dir, true)); }
  std::string status() const { return test::file_text(context_.data_dir + "/remote-status.json"); }
  std::string pid_end() const { return ",\"pid\":" + std::to_string(::getpid()) + "}"; }
  // As the page asks; a failure to know counts as not running.
  bool running() {
    auto r = services_->remote_access_running();
    return r && *r;
  }
  std::string tunnel_log() const { return test::file_text(cloudflared_log_path()); }
  bool status_is(const std::string& head) const {
    return test::wait_until([&] { return status() == head + pid_end(); });
  }
  // The relay's next hub connection, ready.
  std::shared_ptr<test::FakeRelayHub::Connection> ready_connection(std::size_t i) {
    auto c = hub_.connection(i);
    if (!c || !c->next_message()) return nullptr;
    c->send_text(R"({"type":"hello_ack","caps":["stream"]})");
    c->send_text(R"({"type":"ready"})");
    return c;
  }

  test::TempHome home_;
  std::uint16_t port_ = test::free_loopback_port();
  test::BundledStartEnv env_{port_};
  test::FakeRelayHub hub_;
  test::FakeCloud cloud_;
  test::ScopedEnv origin_{"QUARLO_TEST_CLOUD_ORIGIN", cloud_.origin()};
  DesktopContext context_;
  std::unique_ptr<DesktopServices> services_ = make_builtin_services();
};

TEST_F(RemoteAccessTest, NotLinkedFailsAndPublishesNotLinked) {
  start_daemon();
  switch_on();
  auto started = start_remote_access(context_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kRemoteNotLinkedText);
  write_remote_status(context_);
  EXPECT_TRUE(status_is(R"({"state":"off","reason":"not_linked")")) << status();
  EXPECT_TRUE(cloud_.requests("POST", kClaimPath).empty());
}

TEST_F(RemoteAccessTest, AClaimedTunnelRunsUntilTheExit) {
  // The host name comes back with a scheme and slashes: shown bare.
  cloud_.script("POST", kClaimPath, {{.body = claim_answer("https://abc.relay.test//", "tt")}});
  start_daemon();
  link();
  switch_on();
  ASSERT_TRUE(start_remote_access(context_));
  auto claims = cloud_.requests("POST", kClaimPath);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].header("authorization"), "Bearer link-tok");
  EXPECT_EQ(tunnel_log(), "Connected to Relay Hub: https://abc.relay.test\n");
  auto logs = test::http_get(port_, "/admin/logs?which=tunnel",
                             {{"Authorization", "Bearer " + test::admin_token_in(home_.path())}});
  EXPECT_EQ(logs.status, 200);
  EXPECT_NE(logs.body.find("Connected to Relay Hub: https://abc.relay.test"), std::string::npos) << logs.body;

  auto c = hub_.connection(0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->next_message());
  EXPECT_EQ(hub_.upgrades().at(0).header("authorization"), "Bearer tt");
  EXPECT_TRUE(status_is(R"({"state":"retrying")")) << status();
  c->send_text(R"({"type":"hello_ack","caps":["stream"]})");
  c->send_text(R"({"type":"ready"})");
  EXPECT_TRUE(status_is(R"({"state":"on","hostname":"abc.relay.test")")) << status();
  EXPECT_TRUE(running());
  EXPECT_EQ(cloud_.requests("POST", kClaimPath).size(), 1u);

  // Relayed requests reach the daemon on its own port; only what needs no
  // encryption passes in plain text.
  const std::pair<const char*, int> relayed[] = {{"/health", 200}, {"/admin/status", 426}};
  for (const auto& [path, expected] : relayed) {
    c->send_text(std::string(R"({"type":"http_req","reqId":")") + path + R"(","method":"GET","url":")" + path +
                 R"("})");
    // The answer's head, whole or streamed; its chunks are skipped.
    std::optional<int> status;
    while (!status) {
      auto text = c->next_message();
      ASSERT_TRUE(text) << path;
      const auto answer = json::parse_strict(*text);
      ASSERT_TRUE(answer && answer->is_object()) << *text;
      if (answer->value("reqId", "") == path && answer->contains("status")) status = answer->value("status", 0);
    }
    EXPECT_EQ(*status, expected) << path;
  }

  run_exit_path(*services_);
  EXPECT_TRUE(c->wait_ended(20s));
  EXPECT_EQ(tunnel_log(), "");
  EXPECT_FALSE(running());
  EXPECT_FALSE(exists(context_.data_dir + "/remote-status.json"));
}

TEST_F(RemoteAccessTest, AFailedClaimSwitchesBackOffAndTheNextSwitchClaimsAtOnce) {
  cloud_.script("POST", kClaimPath, {{.status = 500, .body = "oops"}, {.status = 500, .body = "oops"}});
  start_daemon();
  link();
  // While the switch is briefly on, the supervisor the first answer started
  // may try a claim of its own: the second switch-on is known by its claim.
  std::size_t claims = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const BridgeReply reply = tunnel_set_command(*services_, context_, true);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, kRemoteClaimFailedText);
    EXPECT_EQ(read_remote_switch(context_.data_dir + "/config.json"), false);
    const std::size_t now = cloud_.requests("POST", kClaimPath).size();
    EXPECT_GT(now, claims) << "switch-on " << attempt << " claimed nothing";
    if (attempt == 0) {
      EXPECT_EQ(now, 1u);
    }
    claims = now;
  }
}

TEST_F(RemoteAccessTest, RefusalsForGoodKeepTheirTunnelRefused) {
  struct Case {
    std::uint16_t code;
    std::string_view sentence;
    bool rejected;
  };
  const Case cases[] = {
      {4401, kRemoteLinkInvalidText, true},
      {4426, kRemoteTooOldText, false},
      {4423, kRemotePausedText, false},
  };
  start_daemon();
  link();
  switch_on();
  std::size_t connection = 0;
  for (const auto& c : cases) {
    const std::string token = "tok" + std::to_string(c.code);
    // New credentials: after any refusal a new tunnel runs again.
    ASSERT_TRUE(write_secret(kTunnelTokenSecret, token));
    ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "h.example"));
    ASSERT_TRUE(start_remote_access(context_)) << c.code;
    auto conn = ready_connection(connection++);
    ASSERT_TRUE(conn) << c.code;
    EXPECT_EQ(hub_.upgrades().back().header("authorization"), "Bearer " + token);
    ASSERT_TRUE(status_is(R"({"state":"on","hostname":"h.example")")) << c.code << " " << status();
    conn->close(c.code);
    EXPECT_TRUE(status_is(R"({"state":"off","reason":"link_invalid")")) << c.code << " " << status();
    ASSERT_TRUE(test::wait_until([] { return !remote_access_running(); }));

    // Starts fail with the reason, a refresh keeps it refused.
    for (int round = 0; round < 2; ++round) {
      auto again = start_remote_access(context_);
      ASSERT_FALSE(again) << c.code;
      EXPECT_EQ(again.error(), c.sentence) << c.code;
      EXPECT_EQ(tunnel_log(), c.sentence) << c.code;
      EXPECT_EQ(link_rejected.load(), c.rejected) << c.code;
      EXPECT_EQ(remote_access_dropped(), c.rejected) << c.code;
      refresh_remote_access(context_);
    }
    EXPECT_TRUE(status_is(R"({"state":"off","reason":"link_invalid")")) << c.code << " " << status();
    std::size_t with_token = 0;
    std::string seen;
    for (const auto& u : hub_.upgrades()) {
      const std::string bearer = u.header("authorization").value_or("");
      with_token += bearer == "Bearer " + token;
      seen += bearer + "; ";
    }
    EXPECT_EQ(with_token, 1u) << "a refused tunnel was started again: " << seen;
  }
}

TEST_F(RemoteAccessTest, TheWatcherFollowsTheSwitchAndTheStoredTunnel) {
  start_daemon();
  link();
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tt"));
  ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "h.example"));
  RemoteWatcher watcher(*services_, context_);
  watcher.cycle();
  EXPECT_TRUE(status_is(R"({"state":"off","reason":"off")")) << status();
  EXPECT_EQ(hub_.accepted(), 0u);

  // As the command line switches it on.
  ASSERT_TRUE(set_remote_switch(true));
  watcher.cycle();
  auto first = ready_connection(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(test::file_text(context_.data_dir + "/" + kTunnelMarkerName), "1");
  EXPECT_EQ(tunnel_log(), "Connected to Relay Hub: https://h.example\n");

  // New tunnel credentials: one close and one new connection.
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tt2"));
  auto second = ready_connection(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->wait_ended(20s));
  EXPECT_EQ(hub_.upgrades().at(1).header("authorization"), "Bearer tt2");
  watcher.cycle();
  EXPECT_EQ(hub_.accepted(), 2u);

  ASSERT_TRUE(set_remote_switch(false));
  watcher.cycle();
  EXPECT_TRUE(second->wait_ended(20s));
  EXPECT_EQ(tunnel_log(), "");
  EXPECT_FALSE(exists(context_.data_dir + "/" + kTunnelMarkerName));
  EXPECT_TRUE(status_is(R"({"state":"off","reason":"off")")) << status();
  EXPECT_FALSE(running());
}

TEST_F(RemoteAccessTest, DeferredRecordsTheSwitchAndStartsNothing) {
  link();
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tt"));
  ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "h.example"));
  const BridgeReply reply = tunnel_set_command(*services_, context_, true);
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(read_remote_switch(context_.data_dir + "/config.json"), true);
  RemoteWatcher watcher(*services_, context_);
  watcher.cycle();
  watcher.cycle();
  EXPECT_FALSE(exists(context_.data_dir + "/remote-status.json"));
  EXPECT_EQ(hub_.accepted(), 0u);
  EXPECT_TRUE(cloud_.requests("POST", kClaimPath).empty());
}

}  // namespace
}  // namespace quarlo::desktop
