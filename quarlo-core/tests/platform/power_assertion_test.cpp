// The logind inhibitor behind keep-awake, driven against a fake
// `systemd-inhibit` put first on PATH, and the power source read from a
// power_supply folder laid out by the test.
#include "platform/power_assertion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "lib/env.h"
#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

// Running and not a zombie.
bool process_running(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat || !*stat) return false;
  auto close = (*stat)->rfind(')');
  return close != std::string::npos && close + 2 < (*stat)->size() && (**stat)[close + 2] != 'Z';
}

class InhibitorTest : public testing::Test {
 protected:
  InhibitorTest() : path_("PATH", bin_.path() + ":/usr/bin:/bin") {
    test::put_file(bin_.file("systemd-inhibit"),
                   "#!/bin/sh\n"
                   "echo \"$@\" > " + dir_.file("args") + "\n"
                   "echo $$ > " + dir_.file("pid") + "\n"
                   "case \"$(cat " + dir_.file("mode") + ")\" in\n"
                   "  deny) echo 'Failed to inhibit: Access denied' >&2; exit 1;;\n"
                   "  hang) exec sleep 30;;\n"
                   "esac\n"
                   "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
                   "exec \"$@\"\n",
                   0755);
    set_mode("grant");
  }
  void set_mode(const std::string& mode) { test::put_file(dir_.file("mode"), mode); }
  pid_t fake_pid() const { return std::stoi(test::file_text(dir_.file("pid"))); }
  std::string args() const { return test::file_text(dir_.file("args")); }

  test::TempDir bin_, dir_;
  test::ScopedEnv path_;
};

TEST_F(InhibitorTest, HoldsALogindLockUntilReleased) {
  LogindInhibitor inhibitor;
  EXPECT_EQ(inhibitor.name(), "linux");
  ASSERT_TRUE(inhibitor.acquire());
  EXPECT_EQ(args(),
            "--what=idle:sleep --who=Quarlo --why=Quarlo: an agent is working --mode=block sh -c "
            "echo quarlo-inhibitor-granted; exec cat >/dev/null\n");
  pid_t holder = inhibitor.holder_pid();
  EXPECT_EQ(holder, fake_pid());
  EXPECT_TRUE(process_running(holder));
  EXPECT_TRUE(inhibitor.is_still_held());

  ASSERT_TRUE(inhibitor.acquire()) << "already held: succeeds at once";
  EXPECT_EQ(inhibitor.holder_pid(), holder) << "no second lock";

  inhibitor.release();
  EXPECT_FALSE(process_running(holder)) << "released: the lock's holder is gone";
  EXPECT_EQ(inhibitor.holder_pid(), 0);
  EXPECT_FALSE(inhibitor.is_still_held());
  inhibitor.release();  // nothing held: nothing happens
}

TEST_F(InhibitorTest, ALockEndedFromOutsideIsNoticedAndTakenAgain) {
  LogindInhibitor inhibitor;
  ASSERT_TRUE(inhibitor.acquire());
  pid_t first = inhibitor.holder_pid();
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_TRUE(test::wait_until([&] { return !inhibitor.is_still_held(); }));
  ASSERT_TRUE(inhibitor.acquire());
  EXPECT_NE(inhibitor.holder_pid(), first);
  EXPECT_TRUE(process_running(inhibitor.holder_pid()));
}

TEST_F(InhibitorTest, DroppingTheBackEndReleases) {
  pid_t holder;
  {
    LogindInhibitor inhibitor;
    ASSERT_TRUE(inhibitor.acquire());
    holder = inhibitor.holder_pid();
  }
  EXPECT_FALSE(process_running(holder));
}

TEST_F(InhibitorTest, ADaemonThatDiesWithoutReleasingLetsTheLockGo) {
  // The holder reads a pipe only its daemon writes: when that process ends
  // without a word, the holder sees the end of its input and ends too.
  auto results = test::race_processes(1, [] {
    LogindInhibitor inhibitor;
    if (!inhibitor.acquire()) return std::string("refused");
    std::string pid = std::to_string(inhibitor.holder_pid());
    // Leave without releasing, as a crash would.
    ::_exit(0);
    return pid;
  });
  ASSERT_EQ(results.size(), 1u);
  pid_t holder = fake_pid();
  EXPECT_TRUE(test::wait_until([&] { return !process_running(holder); }))
      << "the holder outlived its daemon";
}

TEST_F(InhibitorTest, RefusalIsDeniedAndLoggedOncePerReason) {
  set_mode("deny");
  LogindInhibitor inhibitor;
  testing::internal::CaptureStderr();
  auto first = inhibitor.acquire();
  auto second = inhibitor.acquire();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "denied");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "denied");
  EXPECT_EQ(err, "keep-awake: could not hold the computer awake: Failed to inhibit: Access denied\n");
  EXPECT_EQ(inhibitor.holder_pid(), 0);
  EXPECT_FALSE(inhibitor.is_still_held());

  set_mode("grant");
  ASSERT_TRUE(inhibitor.acquire()) << "a later attempt may succeed";
}

TEST_F(InhibitorTest, NoAnswerInTimeCountsAsDenied) {
  set_mode("hang");
  LogindInhibitor inhibitor({.grant_timeout = 300ms});
  testing::internal::CaptureStderr();
  auto r = inhibitor.acquire();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "denied");
  EXPECT_EQ(err, "keep-awake: could not hold the computer awake: no answer from logind\n");
  EXPECT_FALSE(process_running(fake_pid())) << "the waiting attempt is ended";
}

TEST(Inhibitor, WithoutSystemdInhibitThereIsNoBackEnd) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path());
  LogindInhibitor inhibitor;
  auto r = inhibitor.acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no-backend");
}

TEST(PowerSource, ReadFromPowerSupplies) {
  struct Supply {
    std::string name, type, online, status, present, scope = "";
  };
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    PowerSource expected;
  };
  const Case cases[] = {
      {"no supplies (a desktop or a virtual machine)", {}, PowerSource::kUnknown},
      {"mains online", {{"AC", "Mains", "1", "", ""}, {"BAT0", "Battery", "", "Charging", "1"}},
       PowerSource::kAc},
      {"mains offline beside a battery",
       {{"AC", "Mains", "0", "", ""}, {"BAT0", "Battery", "", "Unknown", "1"}},
       PowerSource::kBattery},
      {"a battery discharging, no mains reported", {{"BAT0", "Battery", "", "Discharging", "1"}},
       PowerSource::kBattery},
      {"a battery full, no mains reported", {{"BAT0", "Battery", "", "Full", "1"}},
       PowerSource::kUnknown},
      {"USB-C power online", {{"ucsi", "USB", "1", "", ""}, {"BAT1", "Battery", "", "Discharging", "1"}},
       PowerSource::kAc},
      {"an absent battery", {{"AC", "Mains", "0", "", ""}, {"BAT0", "Battery", "", "", "0"}},
       PowerSource::kUnknown},
      {"a phone's battery only", {{"hid-x", "Battery", "", "Charging", "1"}}, PowerSource::kUnknown},
      {"a mouse's battery discharging", {{"hid-m", "Battery", "", "Discharging", "1", "Device"}},
       PowerSource::kUnknown},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& s : c.supplies) {
      std::string d = dir.file(s.name);
      test::put_file(d + "/type", s.type + "\n");
      if (!s.online.empty()) test::put_file(d + "/online", s.online + "\n");
      if (!s.status.empty()) test::put_file(d + "/status", s.status + "\n");
      if (!s.present.empty()) test::put_file(d + "/present", s.present + "\n");
      if (!s.scope.empty()) test::put_file(d + "/scope", s.scope + "\n");
    }
    EXPECT_EQ(power_source_from_sysfs(dir.path()), c.expected) << c.what;
  }
  EXPECT_EQ(power_source_from_sysfs("/nonexistent/power_supply"), PowerSource::kUnknown);
}

}  // namespace
}  // namespace quarlo
