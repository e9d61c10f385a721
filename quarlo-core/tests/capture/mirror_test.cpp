// Device mirrors against fake `adb` and `xcrun` programs first on PATH
// (shell scripts that count their runs and answer from files the test
// writes): the parsers, the listing with its cache and its quiet time after
// a hang, the adb lookup, and captures with their failures.
#include "capture/mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/files.h"
#include "lib/lines.h"
#include "lib/picture.h"
#include "support/fake_devices.h"
#include "support/fake_time.h"
#include "support/pictures.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;

using test::kAdbDeviceList;

class MirrorTest : public testing::Test {
 protected:
  MirrorTest() {
    reset_mirror_state();
    set_mirror_clock(time_.monotonic());
    (void)make_dirs(tmp_.path(), 0700);
  }
  ~MirrorTest() override { reset_mirror_state(); }

  std::string bin(const std::string& name) const { return fake_.bin() + "/" + name; }
  std::string ctl(const std::string& name) const { return fake_.ctl(name); }
  int runs(const std::string& program) const { return fake_.runs(program); }
  // Files left in the temporary folder, in any folder below it.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path()))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  test::FakeDevicesOnPath on_path_;
  test::FakeDevices& fake_ = on_path_.fake;
  test::TempDir& tmp_ = on_path_.tmp;
  test::FakeTime time_;
};

TEST(MirrorDeviceId, TheRule) {
  for (const char* ok : {"emulator-5554", "00008110-001A2B3C", "ZX1G22:5555", "AB.cd_9"})
    EXPECT_TRUE(is_valid_mirror_device(ok)) << ok;
  for (const std::string& bad :
       {std::string("-x"), std::string(""), std::string(65, 'a'), std::string("a b"),
        std::string("\xc3\xa9"), std::string("a/b"), std::string("a;b")})
    EXPECT_FALSE(is_valid_mirror_device(bad)) << bad;
  EXPECT_TRUE(is_valid_mirror_device(std::string(64, 'a')));
}

TEST(ParseAdbDevices, OnlyUsableDevicesWithTheirModels) {
  auto d = parse_adb_devices(kAdbDeviceList);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (MirrorDevice{MirrorDeviceKind::kAndroid, "emulator-5554", "sdk gphone64 arm64"}));
  EXPECT_EQ(d[1], (MirrorDevice{MirrorDeviceKind::kAndroid, "R58", "R58"}));
  auto bare = parse_adb_devices("A1 device model: model:late\n");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].name, "") << "the first model word counts, even empty";
  EXPECT_TRUE(parse_adb_devices("").empty());
  EXPECT_TRUE(parse_adb_devices("A1\n \n").empty());
  // Any Unicode white space separates words.
  auto spaced = parse_adb_devices("B2\xe2\x80\x83" "device\tmodel:Pixel_8\n");
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_EQ(spaced[0].name, "Pixel 8");
}

TEST(ParseSimctlDevices, BootedSimulatorsInRuntimeOrder) {
  const Json list = Json::parse(R"({"devices": {
      "com.apple.runtime.iOS-18": [{"state": "Booted", "udid": "B-2", "name": "iPhone 16"},
                                   {"state": "Shutdown", "udid": "B-3", "name": "Off"}],
      "com.apple.runtime.iOS-17": [{"state": "booted", "udid": "A-0", "name": "Lower"},
                                   {"state": "Booted", "udid": "-A", "name": "Dash"},
                                   {"state": "Booted", "udid": "A-1"},
                                   {"state": "Booted", "udid": "A-2", "name": ""},
                                   {"state": "Booted", "udid": "A-3", "name": 5},
                                   "not an object"],
      "com.apple.runtime.watchOS": {"state": "Booted", "udid": "W-1"}}})");
  auto d = parse_simctl_devices(list);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : d) {
    EXPECT_EQ(s.kind, MirrorDeviceKind::kIos);
    got.emplace_back(s.id, s.name);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"A-1", "iOS Simulator"},
                                                                    {"A-2", ""},
                                                                    {"A-3", "iOS Simulator"},
                                                                    {"B-2", "iPhone 16"}}));
  EXPECT_TRUE(parse_simctl_devices(Json::parse(R"({"devices": []})")).empty());
  EXPECT_TRUE(parse_simctl_devices(Json::parse(R"([1])")).empty());
  EXPECT_TRUE(parse_simctl_devices(Json::parse(R"({})")).empty());
}

TEST_F(MirrorTest, ListingIsCachedForFiveSecondsWhenItFoundDevices) {
  test::put_file(ctl("adb-devices"), kAdbDeviceList);
  auto list = list_mirror_devices();
  ASSERT_EQ(list.devices.size(), 2u);
  EXPECT_TRUE(list.available);
  EXPECT_EQ(list.firstKind, MirrorDeviceKind::kAndroid);
  EXPECT_EQ(runs("adb"), 1);
  EXPECT_EQ(runs("xcrun"), 1);
  time_.advance(4s);
  EXPECT_EQ(list_mirror_devices().devices, list.devices);
  EXPECT_EQ(runs("adb"), 1) << "cached";
  time_.advance(1s);
  (void)list_mirror_devices();
  EXPECT_EQ(runs("adb"), 2);
}

TEST_F(MirrorTest, AnEmptyListIsNotCached) {
  auto list = list_mirror_devices();
  EXPECT_TRUE(list.devices.empty());
  EXPECT_FALSE(list.available);
  EXPECT_EQ(list.firstKind, std::nullopt);
  (void)list_mirror_devices();
  EXPECT_EQ(runs("adb"), 2);
}

TEST_F(MirrorTest, WithoutTheProgramsNothingIsListedSilently) {
  std::filesystem::remove(bin("adb"));
  std::filesystem::remove(bin("xcrun"));
  testing::internal::CaptureStderr();
  auto list = list_mirror_devices();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(list.devices.empty());
}

TEST_F(MirrorTest, SimulatorsComeFirstAndTheFirstIsCapturedWithoutAnId) {
  test::put_file(ctl("simctl-list"),
                 R"({"devices":{"rt-b":[{"state":"Booted","udid":"SIM-2","name":"Two"}],)"
                 R"("rt-a":[{"state":"Booted","udid":"SIM-1","name":"One"}]}})");
  test::put_file(ctl("adb-devices"), kAdbDeviceList);
  test::put_file(ctl("simctl-shot"), test::jpeg_picture(1170, 2532, {0, 0, 200}));
  auto list = list_mirror_devices();
  std::vector<std::string> ids;
  for (const auto& d : list.devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"SIM-1", "SIM-2", "emulator-5554", "R58"}));
  EXPECT_EQ(list.firstKind, MirrorDeviceKind::kIos);

  auto shot = capture_mirror_frame(std::nullopt);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_NE(test::file_text(ctl("xcrun-runs")).find("simctl io SIM-1 screenshot --type=jpeg "),
            std::string::npos);
  EXPECT_EQ(shot->content_type, "image/jpeg");
  auto back = decode_picture(shot->bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->height, 820u);
  EXPECT_NEAR(back->width, 378.9, 1.0);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(MirrorTest, AnAndroidPictureIsScaledToAJpeg) {
  test::put_file(ctl("adb-devices"), kAdbDeviceList);
  test::put_file(ctl("adb-shot"), test::png_picture(1080, 2400, {200, 10, 10}));
  auto shot = capture_mirror_frame(std::string("R58"));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_NE(test::file_text(ctl("adb-runs")).find("-s R58 exec-out screencap -p"),
            std::string::npos);
  EXPECT_EQ(shot->content_type, "image/jpeg");
  ASSERT_EQ(picture_type(shot->bytes), PictureType::kJpeg);
  auto back = decode_picture(shot->bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 369u);
  EXPECT_EQ(back->height, 820u);
  EXPECT_NEAR(back->rgb[0], 200, 6);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(MirrorTest, CaptureFailures) {
  test::put_file(ctl("adb-devices"), kAdbDeviceList);
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::optional<std::string> device;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"garbage", [&] { test::put_file(ctl("adb-shot"), "not a picture"); }, std::nullopt,
       "adb screencap failed"},
      {"exit 1",
       [&] {
         test::put_file(ctl("adb-shot"), test::png_picture(4, 4, {}));
         test::put_file(ctl("adb-shot-status"), "1");
       },
       std::nullopt, "adb screencap failed"},
      {"nothing printed",
       [&] {
         std::filesystem::remove(ctl("adb-shot-status"));
         test::put_file(ctl("adb-shot"), "");
       },
       std::nullopt, "adb screencap failed"},
      {"unknown id", [] {}, std::string("nope"), "mirror device not found"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto shot = capture_mirror_frame(c.device);
    ASSERT_FALSE(shot) << c.what;
    EXPECT_EQ(shot.error(), c.error) << c.what;
  }
  reset_mirror_state();
  set_mirror_clock(time_.monotonic());
  std::filesystem::remove(ctl("adb-devices"));
  for (const auto& device : {std::optional<std::string>(), std::optional<std::string>("R58")}) {
    auto none = capture_mirror_frame(device);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no booted simulator or emulator");
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(MirrorTest, ASimulatorShotThatFailsLeavesNoFile) {
  test::put_file(ctl("simctl-list"), R"({"devices":{"rt":[{"state":"Booted","udid":"SIM-1"}]}})");
  test::put_file(ctl("simctl-shot"), "garbage");
  auto garbage = capture_mirror_frame(std::nullopt);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "simctl screenshot failed");
  test::put_file(ctl("xcrun-shot-status"), "3");
  auto failed = capture_mirror_frame(std::string("SIM-1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "simctl screenshot failed");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(MirrorTest, WhenConversionFailsTheDevicesOwnPictureIsAnsweredWithItsType) {
  test::put_file(ctl("adb-devices"), kAdbDeviceList);
  const std::string png = test::png_picture(40, 80, {1, 2, 3});
  test::put_file(ctl("adb-shot"), png);
  set_mirror_converter([](std::string_view, std::uint32_t) -> Result<std::string> {
    return fail("conversion refused by the test");
  });
  auto shot = capture_mirror_frame(std::nullopt);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->content_type, "image/png");
  EXPECT_EQ(shot->bytes, png);
}

TEST_F(MirrorTest, AHangingListingIsStoppedAndQuietForThirtySeconds) {
  struct Program {
    std::string name, hang, line;
  };
  for (const Program& p :
       {Program{"adb", "adb-hang", "mirror: adb did not answer within 5 s and was stopped; "
                                   "listing no devices from it until it answers again\n"},
        Program{"xcrun", "xcrun-hang", "mirror: simctl did not answer within 5 s and was "
                                       "stopped; listing no devices from it until it answers "
                                       "again\n"}}) {
    SCOPED_TRACE(p.name);
    fake_.forget_runs(p.name);
    test::put_file(ctl(p.hang), "");
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    (void)list_mirror_devices();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kMirrorListDeadline);
    EXPECT_EQ(runs(p.name), 1);
    time_.advance(29s);
    (void)list_mirror_devices();
    EXPECT_EQ(runs(p.name), 1) << "quiet";
    time_.advance(1s);
    (void)list_mirror_devices();  // hangs again: no second line
    EXPECT_EQ(runs(p.name), 2);
    std::filesystem::remove(ctl(p.hang));
    time_.advance(30s);
    (void)list_mirror_devices();  // finishes
    EXPECT_EQ(runs(p.name), 3);
    test::put_file(ctl(p.hang), "");
    (void)list_mirror_devices();  // a new run of hangs: the line again
    EXPECT_EQ(runs(p.name), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), p.line + p.line);
    std::filesystem::remove(ctl(p.hang));
    reset_mirror_state();
    set_mirror_clock(time_.monotonic());
  }
}

TEST_F(MirrorTest, TheAdbProgramIsLookedUpOnceFound) {
  std::filesystem::remove(bin("adb"));
  test::TempDir sdk, home_sdk, elsewhere;
  test::ScopedEnv home("HOME", home_sdk.path());
  // Nothing anywhere: the bare name, and nothing kept.
  EXPECT_EQ(adb_command(), "adb");

  test::put_file(sdk.file("platform-tools/adb"), "#!/bin/sh\n", 0755);
  test::ScopedEnv root("ANDROID_SDK_ROOT", sdk.path());
  EXPECT_EQ(adb_command(), sdk.file("platform-tools/adb"));
  // Kept: a PATH that now has another adb changes nothing.
  test::put_file(elsewhere.file("adb"), "#!/bin/sh\n", 0755);
  test::ScopedEnv path("PATH", elsewhere.path() + ":/usr/bin:/bin");
  EXPECT_EQ(adb_command(), sdk.file("platform-tools/adb"));
  reset_mirror_state();
  EXPECT_EQ(adb_command(), elsewhere.file("adb")) << "PATH comes first";
}

TEST_F(MirrorTest, TheSdkFoldersInTheHomeAndExecuteBits) {
  std::filesystem::remove(bin("adb"));
  test::TempDir home_dir, sdk;
  test::ScopedEnv home("HOME", home_dir.path());
  test::put_file(sdk.file("platform-tools/adb"), "not executable", 0644);
  test::ScopedEnv android_home("ANDROID_HOME", sdk.path());
  test::put_file(home_dir.file("Android/Sdk/platform-tools/adb"), "#!/bin/sh\n", 0700);
  EXPECT_EQ(adb_command(), home_dir.file("Android/Sdk/platform-tools/adb"));
  EXPECT_EQ(first_executable_adb({sdk.file("platform-tools")}), std::nullopt);
  EXPECT_EQ(find_adb_in_path("::" + home_dir.file("Android/Sdk/platform-tools") + ":"),
            home_dir.file("Android/Sdk/platform-tools/adb"));
}

TEST_F(MirrorTest, TemporaryNamesLieInAPrivateFolder) {
  const std::string a = mirror_temp_path("qo-mirror-raw");
  const std::string b = mirror_temp_path("qo-mirror");
  const std::string folder = parent_path(a);
  EXPECT_EQ(parent_path(b), folder);
  EXPECT_EQ(parent_path(folder), tmp_.path());
  EXPECT_TRUE(file_name(folder).starts_with("qo-mirror-"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(file_name(a), "qo-mirror-raw-" + pid + "-0.jpg");
  EXPECT_EQ(file_name(b), "qo-mirror-" + pid + "-1.jpg");
}

}  // namespace
}  // namespace quarlo
