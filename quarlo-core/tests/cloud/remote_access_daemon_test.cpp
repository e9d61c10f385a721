// Remote access in the real daemon: the supervisor starts after the
// listening line and publishes its state for other programs.
#include <gtest/gtest.h>
#include <signal.h>

#include "foundation/reach.h"
#include "support/daemon_process.h"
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

}  // namespace
}  // namespace quarlo
