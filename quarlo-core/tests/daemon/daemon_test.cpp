// The real `quarlo server` on a free loopback port with its own HOME: what
// it prints, what it answers, how it refuses, and how it stops.
#include "daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "auth/device_store.h"
#include "foundation/usage_notice.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/host_harness.h"
#include "support/http_client.h"
#include "support/net_namespace.h"
#include "support/test_support.h"
#include "lib/version.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::HttpCall;
using test::http_call;
using test::http_get;

std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

bool ipv6_loopback_works() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST(Daemon, StartsAnswersTheTableAndStopsOnSigterm) {
  test::TempDir home;
  DaemonProcess d(home.path());
  // Remote access reports its state right after the listening line.
  ASSERT_TRUE(d.wait_out("remote access off (off)\n"));
  // A first start in this home: the usage-report notice comes first.
  EXPECT_EQ(d.out(), usage_notice_text() + "\nquarlo " + kVersion + " listening on 127.0.0.1:" +
                         std::to_string(d.port()) + "\nremote access off (off)\n");
  // Start-up made the data directory and the admin token.
  EXPECT_EQ(test::file_mode(home.path() + "/.quarlo"), 0700u);
  EXPECT_EQ(test::file_mode(home.path() + "/.quarlo/token"), 0600u);
  EXPECT_EQ(d.admin_token().size(), 32u);

  auto health = http_get(d.port(), "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, R"({"ok":true})");

  HttpCall head{.method = "HEAD", .target = "/health"};
  auto h = http_call(d.port(), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), std::to_string(health.body.size()));
  EXPECT_EQ(h.body, "");

  for (const char* target : {"/nothing-here", "/sessions/", "/admin", "/%61dmin/status"}) {
    auto r = http_get(d.port(), target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
  }
  HttpCall del{.method = "DELETE", .target = "/health"};
  auto wrong = http_call(d.port(), del);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");

  // An idle open connection must not hold up the stop.
  test::HttpConnection idle("127.0.0.1", d.port());
  auto status = d.stop(SIGTERM, 10s);
  ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(d.out().ends_with("\nquarlo stopped\n")) << d.out();
  EXPECT_EQ(d.err(), "");
}

// Sessions outlive the daemon: its stop leaves a host in its run directory,
// and that host's clients, alone.
TEST(Daemon, StopLeavesSessionHostsRunning) {
  test::TempHome home;
  test::RunningHost host({.id = "kept"});
  auto client = test::HostTestClient::connect(host.socket_path());
  client.hello(test::make_hello());
  DaemonProcess d(home.path());
  auto status = d.stop(SIGTERM, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(::kill(host.pid(), 0), 0);
  EXPECT_EQ(::kill(host.child_pid(), 0), 0);
  for (const auto& f : client.round_trip()) EXPECT_NE(f.type, protocol::FrameType::kExit);
  auto again = test::HostTestClient::connect(host.socket_path());
  EXPECT_EQ(again.hello(test::make_hello()).id, "kept");
}

TEST(Daemon, SigintStopsItToo) {
  test::TempDir home;
  DaemonProcess d(home.path());
  auto status = d.stop(SIGINT, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(d.out().ends_with("quarlo stopped\n"));
}

TEST(Daemon, AdminRoutesWantTheTokenFromThisComputer) {
  test::TempDir home;
  DaemonProcess d(home.path());
  const auto token = d.admin_token();

  auto ok = http_get(d.port(), "/admin/config", bearer(token));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.rfind(R"({"config":{)", 0), 0u) << ok.body;

  auto none = http_get(d.port(), "/admin/config");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(http_get(d.port(), "/admin/config", bearer(token + "x")).status, 401);

  // Forwarding headers from this computer mark a relayed request: the relay
  // check refuses it before the admin check looks.
  for (const char* header : {"x-forwarded-for", "cf-connecting-ip", "forwarded"}) {
    auto h = bearer(token);
    h.emplace_back(header, "203.0.113.9");
    auto r = http_get(d.port(), "/admin/config", h);
    EXPECT_EQ(r.status, 426) << header;
    EXPECT_NE(r.body.find(R"("error":"e2e_required")"), std::string::npos) << header;
  }
  // The channel header alone passes the relay check; the admin check refuses it.
  auto h = bearer(token);
  h.emplace_back("x-quarlo-channel", "e2e");
  auto channel = http_get(d.port(), "/admin/config", h);
  EXPECT_EQ(channel.status, 403);
  EXPECT_EQ(channel.body, R"({"error":"admin API is loopback-only"})");
  // One handler, two ways in.
  EXPECT_EQ(http_get(d.port(), "/admin/screencap/status", bearer(token)).status, 200);
  EXPECT_EQ(http_get(d.port(), "/screencap/status", bearer(token)).status, 401);
}

TEST(Daemon, DeviceRoutesCheckTheSignatureOverTheDecodedPath) {
  test::TempDir home;
  const test::DeviceKey key(9);
  DeviceRecord rec;
  rec.id = "phone-9";
  rec.createdAt = "2024-01-01T00:00:00Z";
  rec.publicKey = key.public_text();
  {
    test::ScopedEnv env("HOME", home.path());
    DeviceTable t;
    t.devices[rec.id] = rec;
    ASSERT_TRUE(save_device_keys(t));
  }
  DaemonProcess d(home.path());
  auto signed_call = [&](std::string method, std::string target, std::string signed_path) {
    HttpCall c{.method = method, .target = target};
    c.headers = key.signed_headers(rec.id, method, signed_path, test::now_ms_text(),
                                   test::next_nonce());
    return http_call(d.port(), c);
  };
  auto ok = signed_call("DELETE", "/sessions/a%20b", "/sessions/a b");
  // Past authentication: no session has that id.
  EXPECT_EQ(ok.status, 404) << ok.body;
  EXPECT_EQ(ok.body, R"({"error":"not found"})");
  EXPECT_EQ(signed_call("DELETE", "/sessions/a%20b", "/sessions/a%20b").status, 401);
  EXPECT_EQ(signed_call("GET", "/info", "/info").status, 200);
  EXPECT_EQ(signed_call("GET", "/info", "/inf").status, 401);
  EXPECT_EQ(http_get(d.port(), "/info").status, 401);
}

TEST(Daemon, JsonBodiesAreRefusedWithPlainTextsAndLimitsHoldOverTheWire) {
  test::TempDir home;
  DaemonProcess d(home.path());
  const auto token = d.admin_token();
  HttpCall put{.method = "PUT", .target = "/admin/config", .headers = bearer(token), .body = "{}"};
  put.headers.emplace_back("Content-Type", "text/plain");
  auto r = http_call(d.port(), put);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");

  put.headers.back().second = "application/json";
  put.body = "{\"audit\":";
  r = http_call(d.port(), put);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;

  // POST /feedback reads up to 12 MiB: exactly that much reaches the
  // handler (which then wants a signature); one byte more is refused.
  HttpCall feedback{.method = "POST", .target = "/feedback"};
  feedback.headers = {{"Content-Type", "application/json"}};
  const std::string shape = R"({"description":""})";
  feedback.body = shape.substr(0, 16) + std::string(12582912 - shape.size(), 'f') + "\"}";
  r = http_call(d.port(), feedback);
  EXPECT_EQ(r.status, 401);
  feedback.body->insert(16, "f");
  r = http_call(d.port(), feedback);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(Daemon, PortAndListenAddressComeFromOptionsAndEnvironment) {
  test::TempDir home;
  {
    // PORT when there is no --port.
    auto port = test::free_loopback_port();
    DaemonProcess d(home.path(), {.pick_port = false, .env = {{"PORT", std::to_string(port)}}});
    ASSERT_TRUE(d.wait_out("remote access off (off)\n"));
    EXPECT_EQ(d.out(), usage_notice_text() + "\nquarlo " + kVersion + " listening on 127.0.0.1:" +
                           std::to_string(port) + "\nremote access off (off)\n");
    EXPECT_EQ(http_get(port, "/health").status, 200);
  }
  {
    // Not an address: this computer only, with the two-part warning.
    DaemonProcess d(home.path(), {.env = {{"QUARLO_BIND_HOST", "  myhost "}}});
    // Standard error is read by its own thread: the line may still be on its way.
    EXPECT_TRUE(d.wait_err("unset\n"));
    EXPECT_EQ(d.err(),
              "QUARLO_BIND_HOST=myhost is not an IP address (use e.g. 127.0.0.1, or unset it for "
              "all interfaces); listening on this computer only (127.0.0.1) — phones on your "
              "network cannot connect until QUARLO_BIND_HOST is fixed or unset\n");
    EXPECT_TRUE(d.out().find("listening on 127.0.0.1:") != std::string::npos);
    EXPECT_EQ(http_get(d.port(), "/health").status, 200);
  }
  {
    // The older HOST, with its deprecation line.
    DaemonProcess d(home.path(),
                    {.env = {{"QUARLO_BIND_HOST", std::nullopt}, {"HOST", "LocalHost"}}});
    EXPECT_TRUE(d.wait_err("instead\n"));
    EXPECT_EQ(d.err(),
              "HOST is deprecated for choosing the listen address; use QUARLO_BIND_HOST instead\n");
    EXPECT_EQ(http_get(d.port(), "/health").status, 200);
  }
  if (ipv6_loopback_works()) {
    DaemonProcess d(home.path(), {.env = {{"QUARLO_BIND_HOST", "[::1]"}}});
    EXPECT_TRUE(d.out().find("listening on [::1]:") != std::string::npos) << d.out();
    HttpCall c{.target = "/health", .host = "::1"};
    EXPECT_EQ(http_call(d.port(), c).status, 200);
  }
}

TEST(Daemon, ASecondDaemonOnTheSamePortFailsToBind) {
  test::TempDir home;
  DaemonProcess first(home.path());
  DaemonProcess second(home.path(), {.args = {"--port", std::to_string(first.port())},
                                     .pick_port = false,
                                     .wait_listening = false});
  auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(second.err(), "quarlo: could not bind 127.0.0.1:" + std::to_string(first.port()) +
                              ": Address already in use (is another daemon running?)\n");
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(http_get(first.port(), "/health").status, 200);
}

TEST(Daemon, BadServerOptionsAreRefusedByTheParser) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"server", "--port", "70000"}, {"server", "--port", "abc"}, {"server", "--bogus"}}) {
    auto r = test::run_quarlo(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err, "") << args.back();
  }
}

TEST(Daemon, EveryDescriptorOfTheDaemonIsCloseOnExec) {
  test::TempDir home;
  DaemonProcess d(home.path());
  test::HttpConnection c("127.0.0.1", d.port());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(c.read_reply().status, 200);
  const std::string dir = "/proc/" + std::to_string(d.pid()) + "/fdinfo";
  int checked = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;  // the standard streams are inherited on purpose
    auto info = test::file_text(e.path().string());
    // Closed since the listing (the daemon's background tasks open files
    // for a moment): nothing left to check.
    if (info == "(missing)") continue;
    auto pos = info.find("flags:");
    ASSERT_NE(pos, std::string::npos);
    unsigned long flags = std::stoul(info.substr(pos + 6), nullptr, 8);
    EXPECT_TRUE(flags & 02000000) << "descriptor " << fd << " of the daemon lacks O_CLOEXEC";
    ++checked;
  }
  EXPECT_GE(checked, 2);  // at least the listener and the connection
}

// A peer that is not this computer: the admin routes refuse it whatever it
// presents.
TEST(Daemon, AdminRoutesRefuseAPeerThatIsNotThisComputer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
  test::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "could not make a network namespace here";
  test::TempDir home;
  DaemonProcess d(home.path(), {.env = {{"QUARLO_BIND_HOST", ns.host_ip()}}});
  const auto token = d.admin_token();
  const std::uint16_t port = d.port();
  const std::string host = ns.host_ip();
  auto text = ns.run_inside([&] {
    std::string out;
    for (const char* target : {"/admin/config", "/admin/status"}) {
      HttpCall c{.target = target, .headers = bearer(token), .host = host};
      try {
        auto r = http_call(port, c);
        out += std::to_string(r.status) + " " + r.body + "\n";
      } catch (const std::exception& e) {
        out += std::string("failed: ") + e.what() + "\n";
      }
    }
    return out;
  });
  EXPECT_EQ(text,
            "403 {\"error\":\"admin API is loopback-only\"}\n"
            "403 {\"error\":\"admin API is loopback-only\"}\n");
}

}  // namespace
}  // namespace quarlo
