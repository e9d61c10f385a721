#include "support/fake_devices.h"

#include <filesystem>

#include "lib/files.h"
#include "lib/lines.h"

namespace quarlo::test {
namespace {

// `date +%s%N` is the wall clock; the tests compare gaps between runs only.
const char* kFakeAdb = R"SH(#!/bin/sh
dir="$(dirname "$0")/../ctl"
echo "$*" >> "$dir/adb-runs"
if [ "$1" = devices ]; then
  [ -e "$dir/adb-hang" ] && exec sleep 60
  cat "$dir/adb-devices" 2>/dev/null
  exit 0
fi
date +%s%N >> "$dir/adb-shots"
[ -e "$dir/adb-shot-status" ] && exit "$(cat "$dir/adb-shot-status")"
cat "$dir/adb-shot" 2>/dev/null
exit 0
)SH";

const char* kFakeXcrun = R"SH(#!/bin/sh
dir="$(dirname "$0")/../ctl"
echo "$*" >> "$dir/xcrun-runs"
if [ "$1 $2" = "simctl list" ]; then
  [ -e "$dir/xcrun-hang" ] && exec sleep 60
  cat "$dir/simctl-list" 2>/dev/null
  exit 0
fi
if [ "$1 $2 $4 $5" = "simctl io screenshot --type=jpeg" ]; then
  date +%s%N >> "$dir/xcrun-shots"
  [ -e "$dir/xcrun-shot-status" ] && exit "$(cat "$dir/xcrun-shot-status")"
  cp "$dir/simctl-shot" "$6"
  exit 0
fi
exit 2
)SH";

}  // namespace

const char* const kAdbDeviceList =
    "List of devices attached\n"
    "emulator-5554 device product:sdk_gphone64 model:sdk_gphone64_arm64 transport_id:1\n"
    "ZX1 unauthorized\r\n"
    "R58 device usb:1-1\n"
    "-bad device model:x\n";

FakeDevices::FakeDevices() {
  put_file(bin() + "/adb", kFakeAdb, 0755);
  put_file(bin() + "/xcrun", kFakeXcrun, 0755);
  (void)make_dirs(dir_.path() + "/ctl", 0700);
}

void FakeDevices::set_adb_devices(const std::string& listing) { put_file(ctl("adb-devices"), listing); }
void FakeDevices::set_adb_shot(const std::string& picture) { put_file(ctl("adb-shot"), picture); }
void FakeDevices::set_adb_shot_status(int status) {
  put_file(ctl("adb-shot-status"), std::to_string(status));
}
void FakeDevices::set_simctl_list(const std::string& json) { put_file(ctl("simctl-list"), json); }
void FakeDevices::set_simctl_shot(const std::string& picture) {
  put_file(ctl("simctl-shot"), picture);
}
void FakeDevices::set_simctl_shot_status(int status) {
  put_file(ctl("xcrun-shot-status"), std::to_string(status));
}
void FakeDevices::set_hang(const std::string& program, bool hang) {
  if (hang)
    put_file(ctl(program + "-hang"), "");
  else
    std::filesystem::remove(ctl(program + "-hang"));
}
void FakeDevices::remove(const std::string& program) { std::filesystem::remove(bin() + "/" + program); }

int FakeDevices::runs(const std::string& program) const {
  auto text = file_text(ctl(program + "-runs"));
  return text == "(missing)" ? 0 : static_cast<int>(collect_lines(text).size());
}

std::vector<long long> FakeDevices::shot_times(const std::string& program) const {
  std::vector<long long> out;
  auto text = file_text(ctl(program + "-shots"));
  if (text == "(missing)") return out;
  for (const auto& line : collect_lines(text))
    if (!line.empty()) out.push_back(std::stoll(line));
  return out;
}

void FakeDevices::forget_runs(const std::string& program) {
  std::filesystem::remove(ctl(program + "-runs"));
  std::filesystem::remove(ctl(program + "-shots"));
}

}  // namespace quarlo::test
