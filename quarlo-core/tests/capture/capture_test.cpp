// Window screenshots: the switch, the status with its probe and cache (a
// clock that moves only when the test says so), and the three phone routes
// and the admin status through the route table, against a real Xvfb; then
// one pass through a real `quarlo server` given the display.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include "auth/device_store.h"
#include "capture/capture_routes.h"
#include "capture/frame_store.h"
#include "daemon/server.h"
#include "lib/picture.h"
#include "server/app_state.h"
#include "support/device_key.h"
#include "support/fake_time.h"
#include "support/phone_daemon.h"
#include "support/settings_env.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kToken = "admin-token-for-capture-0001";

TEST(CaptureSwitch, EitherVariableExactlyOneOfFourWords) {
  test::SettingsEnv settings;
  struct Case {
    std::optional<std::string> allow, screen;
    bool on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, " yes ", true}, {"TRUE", std::nullopt, false}, {"on", std::nullopt, true},
      {"1", std::nullopt, true},     {"true", std::nullopt, true},  {"0", "yes", true},
      {"yes\n", std::nullopt, true}, {"On", std::nullopt, false},   {"enabled", std::nullopt, false},
      {"", "", false},               {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv allow("QUARLO_ALLOW_SCREENCAP", c.allow);
    test::ScopedEnv screen("QUARLO_SCREEN", c.screen);
    EXPECT_EQ(screen_capture_enabled(), c.on)
        << c.allow.value_or("(unset)") << " / " << c.screen.value_or("(unset)");
  }
}

struct Phone {
  const char* id;
  std::uint8_t seed;
  Role role;
};
constexpr Phone kFull{"full", 81, Role::kFull}, kOperate{"operate", 82, Role::kOperate};

class CaptureRoutes : public testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << x_.why();
    reset_capture_state();
    set_capture_clock(time_.monotonic());
    frame_store().reset({}, false);
    DeviceTable table;
    for (const Phone& p : {kFull, kOperate}) {
      DeviceRecord r;
      r.id = p.id;
      r.createdAt = "2026-01-01T00:00:00Z";
      r.publicKey = test::DeviceKey(p.seed).public_text();
      r.permissions.role = p.role;
      r.permissions.canCapture = true;
      table.devices[r.id] = r;
    }
    state_ = std::make_shared<AppState>(kToken, std::move(table));
    router_ = std::make_unique<Router>(build_router(state_));
  }
  void TearDown() override { reset_capture_state(); }

  HttpResponse phone(const Phone& p, const std::string& target) {
    Request req = request(target, PeerAddress::v4({192, 168, 1, 20}));
    for (auto& [n, v] :
         test::DeviceKey(p.seed).signed_headers(p.id, "GET", target, test::now_ms_text(),
                                                test::next_nonce()))
      req.headers.add(n, v);
    return router_->handle(req);
  }
  HttpResponse admin(const std::string& target,
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
    Request req = request(target, PeerAddress::v4({127, 0, 0, 1}));
    req.headers.add("authorization", std::string("Bearer ") + kToken);
    for (auto& [n, v] : extra) req.headers.add(n, v);
    return router_->handle(req);
  }
  static Request request(const std::string& target, PeerAddress peer) {
    Request req;
    req.method = "GET";
    req.target = target;
    req.peer = peer;
    return req;
  }

  test::SettingsEnv settings_;
  test::TempHome home_;
  test::Xvfb x_;
  test::ScopedEnv display_{"DISPLAY", x_.display()};
  test::ScopedEnv authority_{"XAUTHORITY", std::nullopt};
  test::FakeTime time_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;
};

TEST_F(CaptureRoutes, WithCaptureOffTheStatusProbesNothing) {
  (void)x_.xmessage("hello");
  for (const std::string& body : {phone(kFull, "/screencap/status").body,
                                  admin("/admin/screencap/status?probe=1").body})
    EXPECT_EQ(body, R"({"platform":"linux","supported":true,"macos":false,"permission":"unknown",)"
                    R"("enabled":false,"available":false})");
  EXPECT_EQ(capture_probe_count(), 0u);
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(phone(kFull, "/screencap/status").body,
            R"({"platform":"linux","supported":false,"macos":false,"permission":"unknown",)"
            R"("enabled":false,"available":false})");
}

TEST_F(CaptureRoutes, TheProbeAndItsSixtySecondCache) {
  test::ScopedEnv on("QUARLO_ALLOW_SCREENCAP", "1");
  // No window: unknown, and the cache keeps it for 60 s.
  auto none = phone(kFull, "/screencap/status");
  EXPECT_NE(none.body.find(R"("permission":"unknown")"), std::string::npos) << none.body;
  EXPECT_NE(none.body.find(R"("available":false)"), std::string::npos);
  EXPECT_EQ(capture_probe_count(), 1u);
  (void)phone(kFull, "/screencap/status");
  EXPECT_EQ(capture_probe_count(), 1u) << "within 60 s";

  (void)x_.xmessage("hello");
  time_.advance(60s);
  EXPECT_EQ(phone(kFull, "/screencap/status").body,
            R"({"platform":"linux","supported":true,"macos":false,"permission":"granted",)"
            R"("enabled":true,"available":true})");
  EXPECT_EQ(capture_probe_count(), 2u);

  // A refused probe: denied with its reason; the admin path sees the cache.
  set_capture_probe_fails(true);
  const std::string denied =
      R"({"platform":"linux","supported":true,"macos":false,"permission":"denied",)"
      R"("enabled":true,"available":false,"reason":"Screen Recording permission is not granted"})";
  EXPECT_EQ(phone(kFull, "/screencap/status?probe=1").body, denied);
  EXPECT_EQ(capture_probe_count(), 3u);
  time_.advance(59s);
  EXPECT_EQ(admin("/admin/screencap/status").body, denied);
  EXPECT_EQ(capture_probe_count(), 3u);
  time_.advance(1s);
  EXPECT_NE(admin("/admin/screencap/status").body.find(R"("permission":"unknown")"),
            std::string::npos);
  EXPECT_EQ(capture_probe_count(), 3u) << "the admin path never probes by itself";
  EXPECT_EQ(admin("/admin/screencap/status?probe=1").body, denied);
  EXPECT_EQ(capture_probe_count(), 4u);
}

TEST_F(CaptureRoutes, WhoMayAsk) {
  // The admin path: loopback without forwarding, the admin token only (with
  // relayed plaintext allowed, so the relay's own refusal does not come first).
  test::ScopedEnv plaintext("QUARLO_RELAY_PLAINTEXT", "allow");
  auto forwarded = admin("/admin/screencap/status", {{"x-forwarded-for", "10.0.0.1"}});
  EXPECT_EQ(forwarded.status, 403u);
  EXPECT_EQ(forwarded.body, R"({"error":"admin API is loopback-only"})");
  Request signed_req = request("/admin/screencap/status", PeerAddress::v4({127, 0, 0, 1}));
  for (auto& [n, v] : test::DeviceKey(kFull.seed).signed_headers(
           kFull.id, "GET", "/admin/screencap/status", test::now_ms_text(), test::next_nonce()))
    signed_req.headers.add(n, v);
  EXPECT_EQ(router_->handle(signed_req).status, 401u);
  EXPECT_EQ(admin("/admin/screencap/status").status, 200u);
  // Role operate, even with canCapture, on the three phone routes.
  for (const char* target : {"/screencap/status", "/screencap/windows", "/screencap/frame?window=1"}) {
    auto r = phone(kOperate, target);
    EXPECT_EQ(r.status, 403u) << target;
    EXPECT_EQ(r.body, R"({"error":"role: screen capture not permitted"})") << target;
  }
}

TEST_F(CaptureRoutes, TheWindowList) {
  auto off = phone(kFull, "/screencap/windows");
  EXPECT_EQ(off.status, 503u);
  EXPECT_EQ(off.body, R"J({"error":"screen capture is disabled (enable it in the desktop app)"})J");
  test::ScopedEnv on("QUARLO_SCREEN", "yes");
  const auto w = x_.xmessage("hello");
  auto r = phone(kFull, "/screencap/windows");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"windows":[{"id":)" + std::to_string(w) +
                        R"(,"app":"Xmessage","title":"xmessage"}]})");
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto unsupported = phone(kFull, "/screencap/windows");
  EXPECT_EQ(unsupported.status, 503u);
  EXPECT_EQ(unsupported.body,
            R"({"error":"screen capture is not supported on this host","reason":null})");
}

TEST_F(CaptureRoutes, AFrameOfAWindow) {
  test::ScopedEnv on("QUARLO_ALLOW_SCREENCAP", "on");
  const auto w = x_.make_window(0, 0, 1600, 1000, 0x3366cc, "big", "Big", "a big window");
  auto r = phone(kFull, "/screencap/frame?window=" + std::to_string(w));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  const std::string id(r.header("x-frame-id").value_or(""));
  EXPECT_EQ(id.size(), 32u);
  auto back = decode_picture(r.body);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 1200u);
  EXPECT_EQ(back->height, 750u);
  const std::size_t centre = (375u * 1200u + 600u) * 3u;
  EXPECT_NEAR(back->rgb[centre], 0x33, 4);
  EXPECT_NEAR(back->rgb[centre + 1], 0x66, 4);
  EXPECT_NEAR(back->rgb[centre + 2], 0xcc, 4);
  auto kept = frame_bytes(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, r.body);
  // Leading zeros name the same window.
  auto padded = phone(kFull, "/screencap/frame?window=00" + std::to_string(w));
  EXPECT_EQ(padded.status, 200u) << padded.body;
}

TEST_F(CaptureRoutes, WindowTextsAndWindowsThatCannotBeCaptured) {
  test::ScopedEnv on("QUARLO_ALLOW_SCREENCAP", "1");
  const auto hidden = x_.make_window(0, 0, 100, 100, 0, "h", "H", "hidden");
  x_.unmap(hidden);
  const std::string numeric = R"({"error":"window must be a numeric window id"})";
  const std::string failed = R"J({"error":"screencapture failed (Screen Recording permission?)"})J";
  struct Case {
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"?window=12a", numeric},
      {"?window=", numeric},
      {"", numeric},
      {"?window=" + std::string(21, '1'), numeric},
      {"?window=" + std::string(20, '9'), R"({"error":"invalid window id"})"},
      {"?window=18446744073709551615", failed},
      {"?window=" + std::to_string(hidden), failed},
  };
  for (const auto& c : cases) {
    auto r = phone(kFull, "/screencap/frame" + c.query);
    EXPECT_EQ(r.status, 400u) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(phone(kFull, "/screencap/frame?window=1&window=2").status, 400u);
}

TEST_F(CaptureRoutes, AServerThatStopsAnsweringIsUnsupportedUntilItComesBack) {
  test::ScopedEnv on("QUARLO_ALLOW_SCREENCAP", "1");
  const auto w = x_.make_window(0, 0, 300, 200, 0x808080, "s", "S", "s");
  ASSERT_EQ(::kill(x_.pid(), SIGSTOP), 0);
  EXPECT_NE(phone(kFull, "/screencap/status").body.find(R"("supported":false)"), std::string::npos);
  // The list and the frame fail the same way, without waiting again.
  EXPECT_EQ(phone(kFull, "/screencap/windows").status, 503u);
  EXPECT_FALSE(capture_window_jpeg(std::to_string(w)));
  ASSERT_EQ(::kill(x_.pid(), SIGCONT), 0);
  EXPECT_TRUE(test::wait_until(
      [&] { return phone(kFull, "/screencap/frame?window=" + std::to_string(w)).status == 200u; },
      30s));
}

// ---- through the daemon ----

TEST(CaptureDaemon, TheDaemonGivenADisplayListsItsWindows) {
  test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  test::SettingsEnv settings;
  const test::PairedPhone phone{"capturer", 83, {}};
  test::PhoneDaemon d({phone});
  const auto w = x.xmessage("from the daemon test");
  d.start({.env = {{"DISPLAY", x.display()},
                   {"XAUTHORITY", std::nullopt},
                   {"QUARLO_ALLOW_SCREENCAP", "true"}}});
  auto r = d.phone(phone, "GET", "/screencap/windows");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"windows":[{"id":)" + std::to_string(w) +
                        R"(,"app":"Xmessage","title":"xmessage"}]})");
  auto frame = d.phone(phone, "GET", "/screencap/frame?window=" + std::to_string(w));
  EXPECT_EQ(frame.status, 200) << frame.body;
  EXPECT_EQ(picture_type(frame.body), PictureType::kJpeg);
}

}  // namespace
}  // namespace quarlo
