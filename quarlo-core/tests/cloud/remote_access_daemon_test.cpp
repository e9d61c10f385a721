// Remote access in the real daemon: the supervisor starts after the
// listening line and publishes its state for other programs; linked through
// the admin route, it claims a tunnel from a fake cloud and holds a relay
// connection to a fake hub on the cloud's origin.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "foundation/cloud_link.h"
#include "foundation/reach.h"
#include "foundation/secret_store.h"
#include "lib/json_record.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/fake_relay_hub.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

TEST(RemoteAccessDaemon, OffWithoutTheSwitchAndTheFileOutlivesTheProcess) {
  test::TempHome home;
  std::string pid_text;
  {
    test::DaemonProcess d(home.path());
    ASSERT_TRUE(d.wait_out("remote access off (off)\n")) << d.out();
    const std::string out = d.out();
    EXPECT_LT(out.find("listening on"), out.find("remote access off (off)"));
    pid_text = std::to_string(d.pid());
    ASSERT_TRUE(test::wait_until([&] {
      return test::file_text(home.data_dir() + "/remote-status.json") ==
             R"({"state":"off","reason":"off","pid":)" + pid_text + "}";
    }));
    EXPECT_EQ(d.stop(SIGTERM, 10s), 0);
  }
  // Nothing stops the supervisor at shutdown: the file keeps the dead
  // process's id, and readers decide by probing it.
  EXPECT_EQ(test::file_text(home.data_dir() + "/remote-status.json"),
            R"({"state":"off","reason":"off","pid":)" + pid_text + "}");
  EXPECT_FALSE(remote_access_connected());
}

TEST(RemoteAccessDaemon, OnButNotLinked) {
  test::TempHome home;
  test::put_file(home.data_dir() + "/config.json", R"({"remote":true})");
  test::DaemonProcess d(home.path());
  ASSERT_TRUE(d.wait_out("remote access off (not_linked)\n")) << d.out();
  EXPECT_EQ(d.out().find("remote access off (off)"), std::string::npos);
}

TEST(RemoteAccessDaemon, LinkClaimRelayRefusalAndANewClaim) {
  test::TempHome home;
  test::FakeRelayHub hub;
  test::FakeCloud cloud;
  // The relay's address is the cloud's origin with ws:// and this path.
  cloud.forward("/api/relay/tunnel", hub.port());
  const std::string claim = "/api/native/tunnel/claim";
  cloud.script("POST", claim, {{.body = R"({"hostname":"h.example","publicUrl":"https://h.example","token":"tt"})"}});
  test::put_file(home.data_dir() + "/config.json", R"({"remote":true})");
  test::DaemonProcess::Options o;
  o.env["QUARLO_TEST_CLOUD_ORIGIN"] = cloud.origin();
  test::DaemonProcess d(home.path(), o);
  ASSERT_TRUE(d.wait_out("remote access off (not_linked)\n")) << d.out();
  const std::vector<std::pair<std::string, std::string>> admin = {
      {"Authorization", "Bearer " + d.admin_token()}, {"Content-Type", "application/json"}};
  auto post = [&](const std::string& target, std::optional<std::string> body) {
    return test::http_call(d.port(), {.method = "POST", .target = target, .headers = admin, .body = body});
  };

  auto linked = post("/admin/cloud/link", R"({"url":"https://elsewhere.test","token":"link-tok"})");
  ASSERT_EQ(linked.status, 200) << linked.body;
  auto first = hub.connection(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next_message());  // the tunnel's hello
  first->send_text(R"({"type":"hello_ack","caps":["stream"]})");
  first->send_text(R"({"type":"ready"})");
  ASSERT_TRUE(d.wait_out("remote access on: https://h.example\n")) << d.out() << d.err();
  const std::string out = d.out();
  EXPECT_LT(out.find("remote access: waiting for the cloud, retrying\n"),
            out.find("remote access on: https://h.example\n"));
  auto claims = cloud.requests("POST", claim);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].header("authorization"), "Bearer link-tok");
  // The line comes before the file.
  EXPECT_TRUE(test::wait_until([&] {
    return test::file_text(home.data_dir() + "/remote-status.json") ==
           R"({"state":"on","hostname":"h.example","pid":)" + std::to_string(d.pid()) + "}";
  })) << test::file_text(home.data_dir() + "/remote-status.json");
  auto pair = post("/admin/devices/pair", std::nullopt);
  ASSERT_EQ(pair.status, 201) << pair.body;
  EXPECT_EQ(json::Json::parse(pair.body)["qr"]["url"], "wss://h.example/ws") << pair.body;

  // The hub refuses the link: off within a pass, and the relink shows.
  first->close(4401);
  ASSERT_TRUE(d.wait_out("remote access off (link_invalid)\n")) << d.out();
  // The relay records the refusal on a pool thread of its own.
  std::string status;
  EXPECT_TRUE(test::wait_until([&] {
    status = test::http_call(d.port(), {.target = "/admin/cloud/status", .headers = admin}).body;
    return json::Json::parse(status)["needsRelink"].is_object();
  })) << status;
  EXPECT_EQ(json::Json::parse(status)["needsRelink"]["via"], "relay") << status;

  // Without the stored tunnel a new claim is made, and its tunnel is new.
  cloud.script("POST", claim,
               {{.body = R"({"hostname":"h2.example","publicUrl":"https://h2.example","token":"tt2"})"}});
  std::filesystem::remove(secret_path(kTunnelTokenSecret));
  std::filesystem::remove(secret_path(kTunnelHostnameSecret));
  auto second = hub.connection(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->next_message());
  second->send_text(R"({"type":"hello_ack","caps":["stream"]})");
  second->send_text(R"({"type":"ready"})");
  ASSERT_TRUE(d.wait_out("remote access on: https://h2.example\n")) << d.out() << d.err();
  EXPECT_EQ(cloud.requests("POST", claim).size(), 2u);
  EXPECT_EQ(d.stop(SIGTERM, 10s), 0);
}

}  // namespace
}  // namespace quarlo
