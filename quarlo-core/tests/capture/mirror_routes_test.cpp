// GET /mirror/info and GET /mirror/frame with the fake `adb` first on PATH:
// through the route table in this process (to see the frame store), and
// through a real `quarlo server`, also with a socket that stops reading a
// fast mirror (its frames are skipped, never queued).
#include "capture/mirror_routes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "capture/frame_store.h"
#include "daemon/server.h"
#include "lib/picture.h"
#include "server/app_state.h"
#include "support/device_key.h"
#include "support/fake_devices.h"
#include "support/phone_daemon.h"
#include "support/pictures.h"
#include "support/settings_env.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kOneEmulator =
    "List of devices attached\n"
    "emulator-5554 device product:sdk_gphone64 model:sdk_gphone64_arm64 transport_id:1\n";

const test::PairedPhone kCapturer{"capturer", 71, {}};
const test::PairedPhone kViewer{"viewer", 72, [](DevicePermissions& p) { p.role = Role::kView; }};
const test::PairedPhone kOperator{"operator", 73,
                                  [](DevicePermissions& p) { p.role = Role::kOperate; }};
const test::PairedPhone kNoCapture{"no-capture", 74,
                                   [](DevicePermissions& p) { p.canCapture = false; }};

class MirrorRoutes : public testing::Test {
 protected:
  MirrorRoutes() {
    reset_mirror_state();
    frame_store().reset({}, false);
    fake_.set_adb_devices(kOneEmulator);
    fake_.set_adb_shot(test::png_picture(1080, 2400, {10, 20, 30}, true));
    DeviceTable table;
    for (const auto* p : {&kCapturer, &kViewer, &kOperator, &kNoCapture}) {
      DeviceRecord r;
      r.id = p->id;
      r.createdAt = "2026-01-01T00:00:00Z";
      r.publicKey = test::DeviceKey(p->seed).public_text();
      if (p->adjust) p->adjust(r.permissions);
      table.devices[r.id] = r;
    }
    state_ = std::make_shared<AppState>("admin-token", std::move(table));
    router_ = std::make_unique<Router>(build_router(state_));
  }
  ~MirrorRoutes() override { reset_mirror_state(); }

  HttpResponse get(const test::PairedPhone& p, const std::string& target) {
    Request req;
    req.method = "GET";
    req.target = target;
    req.peer = PeerAddress::v4({192, 168, 1, 20});
    for (auto& [n, v] :
         test::DeviceKey(p.seed).signed_headers(p.id, "GET", target, test::now_ms_text(),
                                                test::next_nonce()))
      req.headers.add(n, v);
    return router_->handle(req);
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  test::FakeDevicesOnPath on_path_;
  test::FakeDevices& fake_ = on_path_.fake;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;
};

TEST_F(MirrorRoutes, InfoListsTheDevices) {
  auto r = get(kCapturer, "/mirror/info");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"available":true,"kind":"android","devices":[{"kind":"android",)"
                    R"("id":"emulator-5554","name":"sdk gphone64 arm64"}]})");
  reset_mirror_state();
  fake_.remove("adb");
  auto none = get(kCapturer, "/mirror/info");
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, R"({"available":false,"kind":null,"devices":[]})");
}

TEST_F(MirrorRoutes, AFrameIsAJpegKeptInTheFrameStore) {
  auto r = get(kCapturer, "/mirror/frame");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  auto id = r.header("x-frame-id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(picture_type(r.body), PictureType::kJpeg);
  auto back = decode_picture(r.body);
  ASSERT_TRUE(back) << back.error();
  EXPECT_LE(std::max(back->width, back->height), 820u);
  auto kept = frame_bytes(std::string(*id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, r.body);
  EXPECT_TRUE(hold_frame(std::string(*id))) << "kept under a source of its own";

  auto named = get(kCapturer, "/mirror/frame?device=emulator-5554");
  ASSERT_EQ(named.status, 200u) << named.body;
  EXPECT_TRUE(frame_bytes(std::string(*named.header("x-frame-id"))));
}

TEST_F(MirrorRoutes, FrameFailures) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string target;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"unknown device", [] {}, "/mirror/frame?device=nope", 503,
       R"({"error":"mirror device not found"})"},
      {"screencap exits 1", [this] { fake_.set_adb_shot_status(1); }, "/mirror/frame", 503,
       R"({"error":"adb screencap failed"})"},
      {"no device", [this] {
         reset_mirror_state();
         fake_.set_adb_devices("List of devices attached\n");
       },
       "/mirror/frame", 503, R"({"error":"no booted simulator or emulator"})"},
      {"a device named twice", [] {}, "/mirror/frame?device=a&device=b", 400, ""},
  };
  for (const auto& c : cases) {
    c.setup();
    auto r = get(kCapturer, c.target);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    } else {
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
  }
}

TEST_F(MirrorRoutes, OnlyRoleFullWithCaptureMayMirror) {
  for (const auto* p : {&kViewer, &kOperator, &kNoCapture})
    for (const char* target : {"/mirror/info", "/mirror/frame"}) {
      auto r = get(*p, target);
      EXPECT_EQ(r.status, 403u) << p->id << " " << target;
      EXPECT_EQ(r.body, R"({"error":"role: screen capture not permitted"})") << p->id;
    }
  EXPECT_EQ(fake_.runs("adb"), 0);
}

// ---- the real daemon ----

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

class MirrorDaemon : public testing::Test {
 protected:
  MirrorDaemon() : d_({kCapturer}) { fake_.set_adb_devices(kOneEmulator); }
  void start() {
    d_.start({.env = {{"PATH", fake_.path_value()},
                      {"TMPDIR", tmp_.path()},
                      {"SHELL", "/bin/sh"},
                      {"ANDROID_HOME", std::nullopt},
                      {"ANDROID_SDK_ROOT", std::nullopt},
                      // Freed frames are given back at once, so the
                      // resident size shows what is really kept.
                      {"ASAN_OPTIONS", "quarantine_size_mb=1:detect_leaks=0"}}});
  }

  test::SettingsEnv settings_;
  test::FakeDevices fake_;
  test::TempDir tmp_, files_;
  test::PhoneDaemon d_;
};

TEST_F(MirrorDaemon, InfoAndFrameFromTheProgram) {
  fake_.set_adb_shot(test::png_picture(1080, 2400, {200, 0, 0}));
  start();
  auto info = d_.phone(kCapturer, "GET", "/mirror/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"available":true,"kind":"android","devices":[{"kind":"android",)"
                       R"("id":"emulator-5554","name":"sdk gphone64 arm64"}]})");
  auto frame = d_.phone(kCapturer, "GET", "/mirror/frame");
  ASSERT_EQ(frame.status, 200) << frame.body;
  EXPECT_EQ(frame.header("content-type"), "image/jpeg");
  EXPECT_EQ(frame.header("cache-control"), "no-store");
  EXPECT_EQ(frame.header("x-frame-id").value_or("").size(), 32u);
  EXPECT_EQ(picture_type(frame.body), PictureType::kJpeg);
}

TEST_F(MirrorDaemon, ASocketThatStopsReadingLeavesTheDaemonsMemoryFlat) {
  // Noise compresses badly, and at 820 pixels it is not scaled (which
  // would smooth it): every frame is large.
  RgbPicture noise{820, 820, std::vector<std::uint8_t>(820u * 820u * 3u)};
  unsigned seed = 1;
  for (auto& b : noise.rgb) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  auto jpeg = encode_jpeg(noise, 95);
  ASSERT_TRUE(jpeg);
  auto sent = picture_to_jpeg(*jpeg, 820);
  ASSERT_TRUE(sent);
  // As a message: base64, a third larger.
  const std::uint64_t frame_kib = sent->size() * 4 / 3 / 1024;
  fake_.set_adb_shot(*jpeg);
  start();
  const std::string signal = files_.file("stalled"), release = files_.file("release");
  std::jthread client([&] {
    auto r = test::run_process(
        d_.ws_client("mirror_stall", kCapturer, "s1",
                     {"--fps", "10", "--signal", signal, "--release", release}),
        {}, "", 1200s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  });
  test::OnExit release_client([&] { test::put_file(release, ""); });
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(signal); }, 60s));
  // Once the socket's buffers are full, every further frame has nowhere to
  // go but the channel's two places.
  ASSERT_TRUE(test::wait_until([&] { return fake_.shot_times("adb").size() >= 20; }, 180s));
  const std::uint64_t before = resident_kib(d_.daemon().pid());
  const std::size_t shots = fake_.shot_times("adb").size();
  // A hundred more shots, or as many as a busy machine's fake made in three
  // minutes: the bound scales with the frames that came, never fewer than
  // kLeast (only a hang stops short of those).
  constexpr std::size_t kMore = 100, kLeast = 30;
  (void)test::wait_until([&] { return fake_.shot_times("adb").size() >= shots + kMore; }, 180s);
  ASSERT_TRUE(
      test::wait_until([&] { return fake_.shot_times("adb").size() >= shots + kLeast; }, 600s));
  const std::uint64_t after = resident_kib(d_.daemon().pid());
  const std::size_t more = fake_.shot_times("adb").size() - shots;
  EXPECT_LT(after, before + more * frame_kib / 2)
      << "before " << before << " KiB, after " << after << " KiB, " << more << " frames of "
      << frame_kib << " KiB";
  release_client.now();
  client.join();
}

}  // namespace
}  // namespace quarlo
