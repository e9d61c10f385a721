// Fake `adb` and `xcrun` programs for the device mirror: shell scripts in a
// folder of their own that count their runs (with a time stamp each) and
// answer from files the test writes: the device lists, the picture a
// screenshot prints or writes, an exit status, or a hang.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace quarlo::test {

// The listing of two usable Android devices (emulator-5554 with its model,
// R58 without) among lines that are not.
extern const char* const kAdbDeviceList;

class FakeDevices {
 public:
  FakeDevices();
  // The folder holding `adb` and `xcrun`, to put first on PATH.
  std::string bin() const { return dir_.path() + "/bin"; }
  std::string path_value() const { return bin() + ":/usr/bin:/bin"; }
  std::string ctl(const std::string& name) const { return dir_.path() + "/ctl/" + name; }

  void set_adb_devices(const std::string& listing);
  void set_adb_shot(const std::string& picture);
  void set_adb_shot_status(int status);  // its screenshot exits with it
  void set_simctl_list(const std::string& json);
  void set_simctl_shot(const std::string& picture);
  void set_simctl_shot_status(int status);
  void set_hang(const std::string& program, bool hang);
  void remove(const std::string& program);

  // Runs of a program, and the monotonic times (ns) of its screenshot runs.
  int runs(const std::string& program) const;
  std::vector<long long> shot_times(const std::string& program) const;
  void forget_runs(const std::string& program);

 private:
  TempDir dir_;
};

// The fake programs first on PATH of the environment overlay for the
// object's life, with a temporary folder of its own as TMPDIR, /bin/sh as
// the login shell and no Android SDK variables.
class FakeDevicesOnPath {
 public:
  FakeDevices fake;
  TempDir tmp;

 private:
  ScopedEnv path_{"PATH", fake.path_value()};
  ScopedEnv tmpdir_{"TMPDIR", tmp.path()};
  ScopedEnv shell_{"SHELL", std::string("/bin/sh")};
  ScopedEnv android_home_{"ANDROID_HOME", std::nullopt};
  ScopedEnv android_root_{"ANDROID_SDK_ROOT", std::nullopt};
};

}  // namespace quarlo::test
