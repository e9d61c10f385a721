// The host event log: its line format, where it goes, and its rotation.
#include "session_host/host_log.h"

#include <gtest/gtest.h>

#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

TEST(HostLog, LineFormat) {
  const std::uint64_t t = 1700000000123;  // 2023-11-14T22:13:20.123Z
  EXPECT_EQ(format_host_event(t, "child_exit", "0123456789ab",
                              {{"code", std::int64_t{-3}}, {"requested", std::uint64_t{0}}}),
            "2023-11-14T22:13:20.123Z child_exit key=0123456789ab code=-3 requested=0");
  EXPECT_EQ(format_host_event(5, "child_exit", "ABCDEF012345", {{"result", "unknown"}}),
            "1970-01-01T00:00:00.005Z child_exit key=ABCDEF012345 result=unknown");
  // Anything but exactly 12 hex digits is not a session key.
  for (std::string_view bad : {"0123456789a", "0123456789abc", "0123456789ag", "s1", ""})
    EXPECT_EQ(format_host_event(0, "kill", bad, {}), "1970-01-01T00:00:00.000Z kill key=-")
        << bad;
  EXPECT_EQ(format_host_event(0, "sweep", std::nullopt,
                              {{"killed", std::uint64_t{2}}, {"failed", std::uint64_t{0}}}),
            "1970-01-01T00:00:00.000Z sweep key=- killed=2 failed=0");
}

TEST(HostLog, RotatedName) {
  EXPECT_EQ(host_log_rotated_path("/a/logs/session-host.log"), "/a/logs/session-host.log.1");
  EXPECT_EQ(host_log_rotated_path("/a/events.txt"), "/a/events.log.1");
  EXPECT_EQ(host_log_rotated_path("/a/events"), "/a/events.log.1");
}

TEST(HostLog, AppendsToTheDefaultFileAndRotates) {
  TempHome home;
  ScopedEnv no_var("QUARLO_SESSION_HOST_LOG", std::nullopt);
  const std::string path = home.data_dir() + "/logs/session-host.log";
  ASSERT_EQ(host_log_path(), path);

  log_host_event("resync", "0123456789ab", {{"count", std::uint64_t{1}}});
  log_host_event("resync", "0123456789ab", {{"count", std::uint64_t{2}}});
  std::string text = file_text(path);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(home.data_dir() + "/logs"), 0700u);
  ASSERT_EQ(text.size(), 2 * std::string("2023-11-14T22:13:20.123Z resync key=0123456789ab count=1\n").size());
  EXPECT_NE(text.find(" resync key=0123456789ab count=1\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 33), " resync key=0123456789ab count=2\n");

  // One byte short of the limit: appended to.
  put_file(path, std::string(0x80000 - 1, 'x'));
  log_host_event("a", std::nullopt, {});
  EXPECT_EQ(file_text(path).size(), 0x80000 - 1 + 33u);
  EXPECT_EQ(file_text(path + ".1"), "(missing)");

  // Exactly at the limit: moved aside, the new file begins with the line.
  put_file(path, std::string(0x80000, 'y'));
  put_file(path + ".1", "older");
  log_host_event("b", std::nullopt, {});
  EXPECT_EQ(file_text(path + ".1"), std::string(0x80000, 'y'));
  std::string fresh = file_text(path);
  EXPECT_EQ(fresh.size(), 33u);
  EXPECT_EQ(fresh.substr(24), " b key=-\n");
}

TEST(HostLog, VariableNamesTheFile) {
  TempDir dir;
  ScopedEnv var("QUARLO_SESSION_HOST_LOG", dir.file("deep/er/events.txt"));
  log_host_event("host_lost", "aaaaaaaaaaaa", {{"abnormal", std::uint64_t{1}}});
  EXPECT_EQ(file_text(dir.file("deep/er/events.txt")).substr(24),
            " host_lost key=aaaaaaaaaaaa abnormal=1\n");
  // Empty counts as unset.
  ScopedEnv empty("QUARLO_SESSION_HOST_LOG", "");
  TempHome home;
  EXPECT_EQ(host_log_path(), home.data_dir() + "/logs/session-host.log");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(host_log_path(), std::nullopt);
  log_host_event("x", std::nullopt, {});  // nowhere to write: nothing happens
}

}  // namespace
}  // namespace quarlo::test
