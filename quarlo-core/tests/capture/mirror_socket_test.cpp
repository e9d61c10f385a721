// Mirror subscriptions over the session socket: an in-process daemon router
// and listener with the fake `adb` first on PATH, driven by the independent
// Python client (tests/e2e/ws_client.py). The pace is checked from below
// only: captures never come faster than asked, on average.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/device_store.h"
#include "capture/frame_store.h"
#include "capture/mirror.h"
#include "capture/mirror_stream.h"
#include "daemon/server.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "support/device_key.h"
#include "support/fake_devices.h"
#include "support/pictures.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kFullSeed = 61;
constexpr std::uint8_t kViewSeed = 62;

DeviceRecord device(const std::string& id, std::uint8_t seed, Role role) {
  DeviceRecord r;
  r.id = id;
  r.createdAt = "2026-01-01T00:00:00Z";
  r.publicKey = test::DeviceKey(seed).public_text();
  r.permissions.role = role;
  r.permissions.canCapture = true;
  return r;
}

class MirrorSocket : public testing::Test {
 protected:
  void SetUp() override {
    reset_mirror_state();
    frame_store().reset({}, false);
    fake_.set_adb_devices(test::kAdbDeviceList);
    fake_.set_adb_shot(test::png_picture(108, 240, {0, 0, 200}));
    DeviceTable table;
    insert_device(table, "phone-1", device("phone-1", kFullSeed, Role::kFull));
    insert_device(table, "viewer", device("viewer", kViewSeed, Role::kView));
    state_ = std::make_shared<AppState>("admin-token", std::move(table));
    state_->mirrors = std::make_shared<MirrorRegistry>();
    auto bound = HttpServer::bind(build_router(state_), *PeerAddress::parse("127.0.0.1"), 0);
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    serving_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    state_->mirrors->stop();
    EXPECT_TRUE(test::wait_until([&] { return state_->mirrors->running_loops() == 0; }));
    reset_mirror_state();
  }

  std::vector<std::string> argv(const std::string& device, std::uint8_t seed,
                                std::vector<std::string> extra) const {
    std::vector<std::string> a = {"/usr/bin/python3",
                                  test::source_dir() + "/tests/e2e/ws_client.py",
                                  "mirror",     "--port",
                                  std::to_string(server_->port()), "--device",
                                  device,       "--seed",
                                  std::to_string(seed)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void client(const std::string& device, std::uint8_t seed, std::vector<std::string> extra) {
    auto r = test::run_process(argv(device, seed, std::move(extra)), {}, "", 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // The mean gap between screenshot starts, from the `from`th on (a mean,
  // since each start is seen after a process start of varying length).
  long long mean_gap(std::size_t from = 0) const {
    auto t = fake_.shot_times("adb");
    if (t.size() < from + 2) return 0;
    return (t.back() - t[from]) / static_cast<long long>(t.size() - from - 1);
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  test::FakeDevicesOnPath on_path_;
  test::FakeDevices& fake_ = on_path_.fake;
  test::TempDir files_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

TEST_F(MirrorSocket, FramesAtTheAskedRateUntilUnsubscribed) {
  struct Case {
    int fps;  // -1: not sent
    long long interval_ms;
    int frames;  // enough that one slow process start weighs little
  };
  for (const Case& c : {Case{2, 500, 4}, Case{-1, 250, 6}, Case{0, 1000, 3}, Case{50, 100, 12}}) {
    SCOPED_TRACE(c.fps);
    fake_.forget_runs("adb");
    client("phone-1", kFullSeed,
           {"--fps", std::to_string(c.fps), "--frames", std::to_string(c.frames), "--then",
            "unsubscribe"});
    ASSERT_GE(fake_.shot_times("adb").size(), static_cast<std::size_t>(c.frames));
    EXPECT_GE(mean_gap(), c.interval_ms * 700'000);
    // Released: the loop ends and adb is not run again.
    auto channel = state_->mirrors->channel("");
    ASSERT_TRUE(channel);
    EXPECT_TRUE(test::wait_until([&] { return channel->loops == 0; }));
  }
}

TEST_F(MirrorSocket, ASecondSocketGetsTheFirstOnesRate) {
  const std::string signal = files_.file("receiving"), release = files_.file("release");
  std::jthread first([&] {
    client("phone-1", kFullSeed,
           {"--fps", "2", "--frames", "1", "--then", "hold", "--signal", signal, "--release",
            release});
  });
  test::OnExit release_first([&] { test::put_file(release, ""); });
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(signal); }, 60s));
  const std::size_t before = fake_.shot_times("adb").size();
  client("phone-1", kFullSeed, {"--fps", "10", "--frames", "4", "--then", "none"});
  EXPECT_GE(mean_gap(before), 400'000'000) << "still the first socket's 500 ms";
  release_first.now();
  first.join();
}

TEST_F(MirrorSocket, RefusedSubscriptions) {
  client("phone-1", kFullSeed, {"--mirror-device=-x", "--expect-error", "invalid mirror device"});
  client("viewer", kViewSeed, {"--expect-error", "role: screen capture not permitted"});
  EXPECT_EQ(state_->mirrors->size(), 0u);
  EXPECT_EQ(fake_.runs("adb"), 0);
}

TEST_F(MirrorSocket, LosingTheCapturePermissionEndsTheFramesWithAnError) {
  const std::string signal = files_.file("receiving");
  std::atomic<bool> done{false};
  std::thread changes([&] {
    while (!done && !std::filesystem::exists(signal)) std::this_thread::sleep_for(20ms);
    {
      auto table = state_->auth.devices.lock();
      table->devices["phone-1"].permissions.canCapture = false;
    }
    while (!done) {
      state_->device_changes.send("phone-1");
      std::this_thread::sleep_for(50ms);
    }
  });
  client("phone-1", kFullSeed,
         {"--fps", "10", "--frames", "2", "--then", "hold", "--signal", signal,
          "--expect-error-later", "role: screen capture not permitted"});
  done = true;
  changes.join();
  auto channel = state_->mirrors->channel("");
  ASSERT_TRUE(channel);
  EXPECT_TRUE(test::wait_until([&] { return channel->loops == 0; }));
}

}  // namespace
}  // namespace quarlo
