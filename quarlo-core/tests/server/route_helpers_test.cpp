// Helpers shared by route handlers: the session rename and its change
// event, device lists from bodies, the addresses offered to phones (relay
// tunnel host, pairing WebSocket, public preview), directory entries and the
// keep-awake change limit.
#include "server/route_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "server/listen.h"
#include "foundation/reach.h"
#include "foundation/relay_tunnel.h"
#include "foundation/secret_store.h"
#include "support/audit_entries.h"
#include "support/fake_time.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

// Session management as the rename sees it, scripted.
class ScriptedSessions : public SessionRenameOps {
 public:
  Result<bool, SessionEngineError> alive = true;
  std::optional<SessionEngineError> set_error;
  std::vector<std::string> calls;

  Result<bool, SessionEngineError> session_alive(std::string_view id) override {
    calls.push_back("alive " + std::string(id));
    return alive;
  }
  Result<void, SessionEngineError> set_session_name(std::string_view id,
                                                    std::string_view name) override {
    calls.push_back("name " + std::string(id) + " " + std::string(name));
    if (set_error) return fail(*set_error);
    return {};
  }
  void remember_session(std::string_view id, std::string_view now) override {
    calls.push_back("remember " + std::string(id));
    remembered_at = std::string(now);
  }
  std::string remembered_at;
};

class RouteHelpers : public testing::Test {
 protected:
  test::TempHome home_;
  AppState state_{"tok", DeviceTable{}};
};

TEST_F(RouteHelpers, RenamePublishesSavesAndAuditsOnlyALiveSession) {
  auto events = state_.session_events.subscribe();
  ScriptedSessions sessions;
  auto r = apply_session_rename(state_, sessions, "s1", "build", "phone-1", false);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"id":"s1","name":"build"})");
  EXPECT_EQ(sessions.calls,
            (std::vector<std::string>{"alive s1", "name s1 build", "remember s1"}));
  EXPECT_TRUE(parse_timestamp_ms(sessions.remembered_at).has_value());
  auto got = events->drain();
  EXPECT_EQ(got.values, (std::vector<SessionMetaEvent>{{"s1", "build"}}));

  apply_session_rename(state_, sessions, "s2", "n2", "token", true);
  auto entries = test::audit_entries_of(AuditKind::kSessionRename);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].actor, "phone-1");
  EXPECT_EQ(entries[0].role, "full");
  EXPECT_EQ(entries[0].session, "s1");
  EXPECT_EQ(entries[0].detail, (json::Json{{"name", "build"}}));
  EXPECT_EQ(entries[1].actor, "token");
  EXPECT_EQ(entries[1].detail, (json::Json{{"name", "n2"}, {"via", "admin"}}));

  // Not alive, or not reachable: as if it did not exist; nothing happens.
  for (auto alive : {Result<bool, SessionEngineError>(false),
                     Result<bool, SessionEngineError>(fail(SessionEngineError::unavailable()))}) {
    ScriptedSessions gone;
    gone.alive = alive;
    auto nf = apply_session_rename(state_, gone, "s3", "x", "token", true);
    EXPECT_EQ(nf.status, 404u);
    EXPECT_EQ(nf.body, R"({"error":"not found"})");
    EXPECT_EQ(gone.calls, (std::vector<std::string>{"alive s3"}));
  }
  // The host refuses the name: 400 with its text, nothing saved or audited.
  ScriptedSessions refusing;
  refusing.set_error = SessionEngineError::refused("exited");
  auto bad = apply_session_rename(state_, refusing, "s4", "x", "token", true);
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"the session engine refused (None): exited"})");
  EXPECT_EQ(refusing.calls.size(), 2u);
  EXPECT_EQ(test::audit_entries_of(AuditKind::kSessionRename).size(), 2u);
  EXPECT_TRUE(events->drain().values.size() == 1);  // only s2's
}

TEST_F(RouteHelpers, SessionEventsNeverWaitAndLaggingReceiversLoseTheOldest) {
  // Nobody listens: dropped.
  EXPECT_EQ(state_.session_events.send({"s0", std::nullopt}), 0u);
  int woken = 0;
  auto slow = state_.session_events.subscribe([&] { ++woken; });
  for (int i = 0; i < 70; ++i) publish_session_meta(state_, "s" + std::to_string(i), std::nullopt);
  EXPECT_EQ(woken, 70);
  auto batch = slow->drain();
  EXPECT_EQ(batch.missed, 6u);
  ASSERT_EQ(batch.values.size(), 64u);
  EXPECT_EQ(batch.values.front().session_id, "s6");
  EXPECT_EQ(batch.values.back().session_id, "s69");
  EXPECT_TRUE(slow->drain().values.empty());
  slow.reset();
  EXPECT_EQ(state_.session_events.receiver_count(), 0u);
}

TEST(ParseSessionDevices, AbsentEmptyOrTheNonBlankStringsAsSent) {
  using L = std::optional<std::vector<std::string>>;
  struct Case {
    const char* body;
    L want;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"devices":null})", std::nullopt},
      {R"({"devices":"d1"})", std::nullopt},
      {R"({"devices":{}})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"devices":[]})", L(std::vector<std::string>{})},
      {R"({"devices":[""," ",7,null]})", L(std::vector<std::string>{})},
      {R"({"devices":[" a ","b",1]})", L(std::vector<std::string>{" a ", "b"})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_devices(json::Json::parse(c.body)), c.want) << c.body;
}

TEST(PreviewUrl, OnlyTunnelHostsOfTheRightShape) {
  struct Case {
    const char* host;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"m-ab.tunnel.example", "https://m-ab--pv.tunnel.example"},
      {" m-x1.t.example\n", "https://m-x1--pv.t.example"},
      {"m-Z9-q.example", "https://m-Z9-q--pv.example"},
      {"xyab.tunnel.example", ""},
      {"m-.tunnel.example", ""},
      {"m-a--b.tunnel.example", ""},
      {"m-ab", ""},
      {"m-ab.", ""},
      {"m-a_b.example", ""},
  };
  for (const auto& c : cases) {
    auto got = preview_url_for_host(c.host);
    EXPECT_EQ(got.value_or(""), c.want) << c.host;
  }
}

class CloudAddresses : public testing::Test {
 protected:
  void TearDown() override {
    relay_tunnel_task_count = 0;
    relay_connection_count = 0;
    link_rejected = false;
  }
  void link() { ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"x","token":"t"})")); }
  void tunnel(const char* host) {
    ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tt"));
    ASSERT_TRUE(write_secret(kTunnelHostnameSecret, host));
  }
  void remote_switch(bool on) {
    test::put_file(config_json_path(), on ? R"({"remote": true})" : R"({"remote": false})");
  }
  test::TempHome home_;
};

TEST_F(CloudAddresses, TunnelHostNeedsLinkCredentialsAndNoRejection) {
  EXPECT_FALSE(tunnel_public_host());
  tunnel("m-ab.t.example");
  EXPECT_FALSE(tunnel_public_host());  // not linked
  link();
  EXPECT_EQ(tunnel_public_host(), "m-ab.t.example");
  link_rejected = true;
  EXPECT_FALSE(tunnel_public_host());
}

TEST_F(CloudAddresses, PairingAddressIsTheTunnelOnlyWhileRemoteAccessIsOnAndConnected) {
  test::ScopedEnv no_port("PORT", std::nullopt);
  const std::string lan = lan_ws_url();
  EXPECT_EQ(lan.rfind("ws://", 0), 0u);
  EXPECT_TRUE(lan.ends_with(":38787/ws")) << lan;
  link();
  tunnel("m-ab.t.example");
  relay_connection_count = 1;
  EXPECT_EQ(remote_ws_url(), lan);  // the switch is absent
  EXPECT_TRUE(remote_ws_url(41234).ends_with(":41234/ws")) << remote_ws_url(41234);
  remote_switch(false);
  EXPECT_EQ(remote_ws_url(), lan);
  remote_switch(true);
  EXPECT_EQ(remote_ws_url(), "wss://m-ab.t.example/ws");
  relay_connection_count = 0;
  EXPECT_EQ(remote_ws_url(), lan);  // not connected
  // Connected as another process (the desktop) publishes it.
  test::put_file(remote_status_path(),
                 R"({"state":"on","hostname":"m-ab.t.example","pid":)" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(remote_ws_url(), "wss://m-ab.t.example/ws");
  link_rejected = true;
  EXPECT_EQ(remote_ws_url(), lan);
}

TEST_F(CloudAddresses, PreviewAddressOnlyWhileThisProcessRunsTheRelayTunnel) {
  tunnel("m-ab.t.example");
  EXPECT_FALSE(public_preview_url(5173));
  relay_tunnel_task_count = 1;
  EXPECT_EQ(public_preview_url(5173), "https://m-ab--pv.t.example");
  EXPECT_FALSE(public_preview_url(std::nullopt));
  ASSERT_TRUE(delete_secret(kTunnelHostnameSecret));
  EXPECT_FALSE(public_preview_url(5173));
}

TEST(DirEntries, MetadataThatCannotBeReadGivesZeros) {
  test::TempDir dir;
  test::put_file(dir.file("a/f"), "12345");
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
  const std::uint64_t mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                              static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  auto entries = dir_entries_json({dir.file("a"), dir.file("missing"), dir.file("extra")},
                                  {"a", "missing"});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (json::Json{{"name", "a"}, {"type", "dir"},
                                    {"size", static_cast<std::uint64_t>(st.st_size)},
                                    {"mtime", mtime}}));
  EXPECT_EQ(json::dump(entries[1]), R"({"mtime":0,"name":"missing","size":0,"type":"dir"})");
  EXPECT_EQ(string_list_json({"b", "a"}), json::Json::array({"b", "a"}));
}

TEST(KeepAwakeChanges, TwentyPerCallerInAWindowOf60WholeSeconds) {
  test::FakeTime time;
  KeepAwakeChangeLimiter limiter(time.monotonic());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.allow("phone-1")) << i;
  EXPECT_FALSE(limiter.allow("phone-1"));
  EXPECT_TRUE(limiter.allow("token"));  // callers are counted apart
  time.advance(59999ms);                // still 59 whole seconds
  EXPECT_FALSE(limiter.allow("phone-1"));
  time.advance(1ms);  // 60 whole seconds: a new window
  EXPECT_TRUE(limiter.allow("phone-1"));
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(limiter.allow("phone-1"));
  EXPECT_FALSE(limiter.allow("phone-1"));
}

}  // namespace
}  // namespace quarlo
