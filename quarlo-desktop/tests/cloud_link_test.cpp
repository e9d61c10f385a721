// Linking this computer from the desktop: the mint at a fake cloud on
// loopback, the daemon's link routes through a stand-in that records and
// answers as told or through the real daemon in this process, the tunnel
// secrets around a link, the "unreadLink" addition and the account site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_fakes.h"
#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "lib/blocking_pool.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/cloud/link_commands.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/remote_access.h"
#include "quarlo-desktop/src/lib/remote_switch.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/fake_relay_hub.h"
#include "support/test_support.h"
#include "bundled_env.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using quarlo::test::CannedAnswer;
using quarlo::test::FakeCloud;
using quarlo::test::ScopedEnv;

constexpr const char* kOfflineMessage = "This computer's background service is not responding right now.";
constexpr const char* kClaimed =
    R"({"hostname":"new.relay.test","publicUrl":"https://new.relay.test","token":"tun-new"})";

std::string page_json(const CloudLinkReply& r) { return r ? json::dump(*r) : json::dump(cloud_error_json(r.error())); }

std::string error_json(const std::string& kind, const std::string& message, const std::optional<std::string>& detail) {
  return json::dump(cloud_error_json(CloudCallError{kind, message, detail}));
}

std::optional<TunnelCredentials> tunnel() { return load_tunnel_credentials(); }
std::string tunnel_token() {
  auto t = tunnel();
  return t ? t->token : "(none)";
}

// A temporary HOME with an admin token, a signed-in user ("acc-1"), a fake
// cloud that mints "srv-1" and hands out a tunnel, and earlier tunnel
// secrets. The pool goes first, so a refresh it runs sees all of this.
struct LinkStand {
  LinkStand() {
    quarlo::test::put_file(home.data_dir() + "/token", "tok-1\n");
    tokens.store().set_item("acc-1");
    cloud.script("POST", "/api/native/server-links", {{.body = R"({"token":"srv-1"})"}});
    cloud.script("POST", "/api/native/tunnel/claim", {{.body = kClaimed}});
    EXPECT_TRUE(write_secret(kTunnelTokenSecret, "tun-old"));
    EXPECT_TRUE(write_secret(kTunnelHostnameSecret, "old.relay.test"));
  }
  void point_at(std::uint16_t port) const {
    quarlo::test::put_file(home.data_dir() + "/config.json", R"({"port":)" + std::to_string(port) + "}");
  }
  // A stand-in daemon giving every request this answer, the client pointed at it.
  std::unique_ptr<quarlo::test::AdminStandIn> daemon_answering(int status, std::string body) {
    auto d = std::make_unique<quarlo::test::AdminStandIn>(
        [=](const quarlo::test::ScriptedRequest&) { return CannedAnswer{status, body}; });
    point_at(d->port());
    return d;
  }
  CloudLinkReply link(const std::optional<std::string>& label = std::nullopt) {
    return cloud_link_this_mac(*services, *pool, context(), "t1", label);
  }
  CloudLinkReply unlink() { return cloud_unlink(*services, *pool, context()); }
  DesktopContext context() const {
    DesktopContext c;
    c.home = home.path();
    c.data_dir = home.data_dir();
    c.log_dir = home.path() + "/logs";
    return c;
  }
  // Waits for the refreshes handed to the pool.
  void drain() { pool = std::make_unique<BlockingPool>(); }

  quarlo::test::TempHome home;
  ScopedEnv port_env{"PORT", std::nullopt};
  ScopedEnv token_env{"QUARLO_TOKEN", std::nullopt};
  test::MemoryStoreGuard tokens;
  FakeCloud cloud;
  ScopedEnv origin{"QUARLO_TEST_CLOUD_ORIGIN", cloud.origin()};
  std::unique_ptr<DesktopServices> services = make_builtin_services();
  std::unique_ptr<BlockingPool> pool = std::make_unique<BlockingPool>();
};

TEST(LinkThisComputer, WithoutASignInNeitherTheCloudNorTheDaemonIsAsked) {
  LinkStand s;
  s.tokens.store().set_item(std::nullopt);
  auto daemon = s.daemon_answering(200, R"({"ok":true})");
  EXPECT_EQ(page_json(s.link()),
            R"({"kind":"auth","message":"Signing in did not complete. Please try again.","detail":"not signed in"})");
  EXPECT_TRUE(s.cloud.requests().empty());
  EXPECT_TRUE(daemon->requests().empty());
}

TEST(LinkThisComputer, TheMintCarriesTheLabelAsGivenAndTheDaemonGetsTheMintedToken) {
  struct Case {
    std::optional<std::string> label;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, R"({"label":null,"teamSlug":"t1"})"},
      {"", R"({"label":"","teamSlug":"t1"})"},
      {"Desk \"2\"", R"({"label":"Desk \"2\"","teamSlug":"t1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LinkStand s;
    auto daemon = s.daemon_answering(200, R"({"ok":true,"extra":[1]})");
    EXPECT_EQ(page_json(s.link(c.label)), R"({"extra":[1],"ok":true})");
    const auto minted = s.cloud.requests("POST", "/api/native/server-links");
    ASSERT_EQ(minted.size(), 1u);
    EXPECT_EQ(minted[0].body, c.body);
    EXPECT_EQ(minted[0].header("authorization"), "Bearer acc-1");
    EXPECT_EQ(minted[0].header("content-type"), "application/json");
    const auto seen = daemon->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/admin/cloud/link");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].body, R"({"token":"srv-1","url":")" + s.cloud.origin() + R"("})");
  }
}

TEST(LinkThisComputer, MintFailuresComeBackAsThePageIsPromisedAndTheDaemonIsNeverCalled) {
  const std::string sorry = "This computer could not be linked to your account. Please try again.";
  struct Case {
    std::string name;
    quarlo::test::FakeCloudAnswer answer;
    std::string want;
  };
  const Case cases[] = {
      {"403 with a reason", {.status = 403, .body = R"({"error":"Seat limit reached"})"},
       error_json("auth", "Seat limit reached", std::nullopt)},
      {"403 with an empty reason", {.status = 403, .body = R"({"error":""})"}, error_json("auth", "", std::nullopt)},
      {"403 not JSON", {.status = 403, .body = "<html>no</html>"}, error_json("auth", sorry, std::nullopt)},
      {"403 reason not a string", {.status = 403, .body = R"({"error":5})"}, error_json("auth", sorry, std::nullopt)},
      {"500 with a reason", {.status = 500, .body = R"({"error":"down for maintenance"})"},
       error_json("network", "down for maintenance", std::nullopt)},
      {"500", {.status = 500, .body = ""}, error_json("network", sorry, std::nullopt)},
      {"200 token not a string", {.body = R"({"token":5})"},
       error_json("internal", "Something went wrong inside the app. Please try again.",
                  "cloud did not return a server-link token")},
      {"200 not JSON", {.body = "ok"},
       error_json("internal", "Something went wrong inside the app. Please try again.",
                  "cloud did not return a server-link token")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStand s;
    s.cloud.script("POST", "/api/native/server-links", {c.answer});
    auto daemon = s.daemon_answering(200, R"({"ok":true})");
    EXPECT_EQ(page_json(s.link()), c.want);
    EXPECT_TRUE(daemon->requests().empty());
    EXPECT_EQ(tunnel_token(), "tun-old");
  }
  {
    SCOPED_TRACE("cloud down");
    LinkStand s;
    auto daemon = s.daemon_answering(200, R"({"ok":true})");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(quarlo::test::free_loopback_port());
    ScopedEnv down("QUARLO_TEST_CLOUD_ORIGIN", nowhere);
    auto r = s.link();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "network");
    EXPECT_EQ(r.error().message, "Could not reach the cloud. Check your connection and try again.");
    EXPECT_EQ(r.error().detail.value_or("").rfind("mint failed: ", 0), 0u) << page_json(r);
    EXPECT_GT(r.error().detail.value_or("").size(), std::string("mint failed: ").size());
    EXPECT_TRUE(daemon->requests().empty());
  }
}

// The daemon refuses or cannot be reached: the failure is converted, and
// nothing after the daemon call happens.
TEST(LinkThisComputer, DaemonFailuresAreConvertedAndLeaveTheTunnelAlone) {
  using Command = std::function<CloudLinkReply(LinkStand&)>;
  const Command link = [](LinkStand& s) { return s.link(); };
  const Command unlink = [](LinkStand& s) { return s.unlink(); };
  const Command status = [](LinkStand& s) { return cloud_status(*s.services); };
  const std::string offline =
      error_json("network", kOfflineMessage, "background service unreachable: Connection refused");
  struct Case {
    std::string name;
    Command command;
    bool reachable;
    std::string want;
  };
  const Case cases[] = {
      {"link refused", link, true, error_json("http", "url and token required", std::nullopt)},
      {"link offline", link, false, offline},
      {"unlink offline", unlink, false, offline},
      {"status offline", status, false, offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStand s;
    auto daemon = s.daemon_answering(400, R"({"error":"url and token required"})");
    if (!c.reachable) {
      daemon.reset();
      s.point_at(quarlo::test::free_loopback_port());
    }
    EXPECT_EQ(page_json(c.command(s)), c.want);
    EXPECT_TRUE(s.cloud.requests("POST", "/api/native/tunnel/claim").empty());
    const auto kept = tunnel();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, "tun-old");
    EXPECT_EQ(kept->hostname, "old.relay.test");
  }
}

TEST(CloudUnlink, SendsADeleteWithoutABodyAndPassesTheReplyOn) {
  LinkStand s;
  auto daemon = s.daemon_answering(200, R"({"ok":true,"seat_released":false})");
  EXPECT_EQ(page_json(s.unlink()), R"({"ok":true,"seat_released":false})");
  const auto seen = daemon->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/admin/cloud/link");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
  EXPECT_TRUE(s.cloud.requests().empty());
}

TEST(CloudStatus, TheBackgroundServicesReplyGainsUnreadLinkOnlyWhenThisProcessReadsALinkItDoesNot) {
  struct Case {
    std::string reply;
    bool secret;
    std::string want;
  };
  const Case cases[] = {
      {R"({"linked":false})", true, R"({"linked":false,"unreadLink":true})"},
      {R"({"accountSuspended":null})", true, R"({"accountSuspended":null,"unreadLink":true})"},
      {R"({"linked":"yes"})", true, R"({"linked":"yes","unreadLink":true})"},
      {R"({"linked":true,"url":"u"})", true, R"({"linked":true,"url":"u"})"},
      {R"([{"linked":false}])", true, R"([{"linked":false}])"},
      {R"({"linked":false})", false, R"({"linked":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + (c.secret ? " with a link secret" : " without one"));
    LinkStand s;
    if (c.secret) {
      ASSERT_TRUE(write_secret(kCloudLinkSecret, "not a link this computer can use"));
    }
    auto daemon = s.daemon_answering(200, c.reply);
    EXPECT_EQ(page_json(cloud_status(*s.services)), c.want);
    const auto seen = daemon->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/admin/cloud/status");
  }
}

TEST(CloudOpenWeb, ThePathFollowsTheOriginAfterOneSlash) {
  struct Case {
    std::string path;
    std::string tail;
  };
  const Case cases[] = {{"account", "/account"}, {"/account", "/account"}, {"", "/"}, {"//x.test/a", "//x.test/a"}};
  LinkStand s;
  test::FakeBrowser browser;
  browser.no_browser();
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(page_json(cloud_open_web(c.path)), "null");
    want.push_back(s.cloud.origin() + c.tail);
  }
  EXPECT_EQ(browser.opened(), want);
  EXPECT_EQ(cloud_web_url("https://q.test", "a?b=1"), "https://q.test/a?b=1");

  quarlo::test::TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto r = cloud_open_web("account");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "internal");
  EXPECT_EQ(r.error().message, "Something went wrong inside the app. Please try again.");
  EXPECT_EQ(r.error().detail.value_or("").rfind("could not open browser: ", 0), 0u) << page_json(r);
}

// ---- against the daemon inside this process ----

class CloudLinkAgainstDaemonTest : public testing::Test {
 protected:
  CloudLinkAgainstDaemonTest() {
    (void)desktop_runtime();
    ::unlink((s_.home.data_dir() + "/token").c_str());
  }
  ~CloudLinkAgainstDaemonTest() override {
    s_.drain();
    (void)stop_remote_access();
    (void)stop_bundled_server();
    EXPECT_TRUE(wait_for_stopped_server(30s));
  }
  void start() { ASSERT_EQ(start_bundled(s_.context()).kind, DaemonStartOutcome::Kind::kStarted); }

  LinkStand s_;
  std::uint16_t daemon_port_ = quarlo::test::free_loopback_port();
  quarlo::test::BundledStartEnv env_{daemon_port_};
};

TEST_F(CloudLinkAgainstDaemonTest, ALinkReplacesTheOldTunnelWithOneClaimedForIt) {
  struct Case {
    std::string name;
    quarlo::test::FakeCloudAnswer claim;
    std::optional<std::string> tunnel_after;
  };
  const Case cases[] = {
      {"claim answered", {.body = kClaimed}, "tun-new"},
      {"claim refused", {.status = 500, .body = "{}"}, std::nullopt},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tun-old"));
    ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "old.relay.test"));
    s_.cloud.script("POST", "/api/native/tunnel/claim", {c.claim});
    const auto claims_before = s_.cloud.requests("POST", "/api/native/tunnel/claim").size();

    EXPECT_EQ(page_json(s_.link()), R"({"ok":true})");
    auto status = s_.services->desktop_admin_get("/cloud/status", 4s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("linked", false), true) << json::dump(*status);
    const auto link = load_cloud_link();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->token, "srv-1");

    const auto claims = s_.cloud.requests("POST", "/api/native/tunnel/claim");
    ASSERT_EQ(claims.size(), claims_before + 1);
    EXPECT_EQ(claims.back().header("authorization"), "Bearer srv-1");
    EXPECT_EQ(tunnel_token(), c.tunnel_after.value_or("(none)"));
    if (c.tunnel_after) {
      EXPECT_EQ(tunnel()->hostname, "new.relay.test");
    }
  }
}

TEST_F(CloudLinkAgainstDaemonTest, StatusAndUnlinkPassTheDaemonsRepliesOn) {
  start();
  // The store holds bytes that are no link: the daemon here reports no link,
  // and the reply stays as it is.
  ASSERT_TRUE(write_secret(kCloudLinkSecret, "not a link"));
  auto direct = s_.services->desktop_admin_get("/cloud/status", 4s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->value("linked", true), false);
  EXPECT_EQ(page_json(cloud_status(*s_.services)), json::dump(*direct));

  ASSERT_TRUE(s_.link());
  s_.cloud.script("DELETE", "/api/native/server-links/self", {{.body = "{}"}});
  EXPECT_EQ(page_json(s_.unlink()), R"({"ok":true,"seat_released":true})");
  EXPECT_FALSE(load_cloud_link());
  EXPECT_EQ(page_json(cloud_status(*s_.services)), json::dump(*direct));
}

TEST_F(CloudLinkAgainstDaemonTest, WithTheSwitchOnTheRelayFollowsALinkAndEndsWithTheUnlink) {
  quarlo::test::FakeRelayHub hub;
  s_.cloud.forward("/api/relay/tunnel", hub.port());
  s_.cloud.script("DELETE", "/api/native/server-links/self", {{.body = "{}"}});
  quarlo::test::put_file(s_.home.data_dir() + "/config.json", R"({"remote":true})");
  quarlo::test::put_file(s_.home.data_dir() + "/" + kRemoteMigratedName, "1");
  start();

  EXPECT_EQ(page_json(s_.link()), R"({"ok":true})");
  auto relay = hub.connection(0, 60s);
  ASSERT_TRUE(relay);
  EXPECT_EQ(hub.upgrades().at(0).header("authorization"), "Bearer tun-new");
  EXPECT_TRUE(quarlo::test::wait_until([] { return remote_access_running(); }));
  // The refresh found the tunnel the link claimed.
  EXPECT_EQ(s_.cloud.requests("POST", "/api/native/tunnel/claim").size(), 1u);

  EXPECT_EQ(page_json(s_.unlink()), R"({"ok":true,"seat_released":true})");
  EXPECT_TRUE(relay->wait_ended(60s));
  EXPECT_TRUE(quarlo::test::wait_until([] { return !remote_access_running(); }));
  s_.drain();
  EXPECT_EQ(hub.connection_count(), 1u);
}

}  // namespace
}  // namespace quarlo::desktop
