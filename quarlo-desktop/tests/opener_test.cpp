// The detached opener, with stand-ins for xdg-open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "quarlo-desktop/src/lib/opener.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

using std::chrono::steady_clock;

std::string stand_in(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.file(name);
  test::put_file(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

TEST(Opener, AFailureWithinTheWindowCarriesItsErrorText) {
  test::TempDir dir;
  auto program = stand_in(dir, "no-display", "echo '  no display  ' >&2\nexit 1\n");
  auto launch = start_opener("https://quarlo.test/", program);
  ASSERT_TRUE(launch) << launch.error();
  auto verdict = launch->verdict();
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "no display");
  EXPECT_TRUE(test::wait_until([&] { return test::process_state(launch->pid()) == ' '; }));

  auto silent = start_opener("x", stand_in(dir, "silent", "exit 3\n"));
  ASSERT_TRUE(silent);
  auto why = silent->verdict();
  ASSERT_FALSE(why);
  EXPECT_NE(why.error().find("exited with status 3"), std::string::npos) << why.error();

  auto missing = start_opener("x", dir.file("not-there"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("could not start"), std::string::npos) << missing.error();
}

TEST(Opener, OneThatKeepsRunningSucceedsAfterTheWindowAndIsReaped) {
  test::TempDir dir;
  // It keeps standard error open past its own end, as a browser it starts would.
  auto program = stand_in(dir, "slow", "sleep 4 &\nexec sleep 3\n");
  const auto start = steady_clock::now();
  auto launch = start_opener("https://quarlo.test/", program);
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_TRUE(launch->verdict());
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(20));
  // Once it ends, the waiter has reaped it: no zombie stays.
  EXPECT_TRUE(test::wait_until([&] { return test::process_state(launch->pid()) == ' '; }, std::chrono::seconds(30)))
      << "state " << test::process_state(launch->pid());
}

TEST(Opener, TheTargetIsItsOneArgumentAndItRunsInASessionOfItsOwn) {
  test::TempDir dir;
  auto program = stand_in(dir, "record",
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                          "ps -o sid= -p $$ | tr -d ' ' > \"$0.sid\"\n"
                          // Read before any redirection of the shell's own.
                          "fds=$(ls -l /proc/$$/fd/0 /proc/$$/fd/1)\n"
                          "printf '%s\\n' \"$fds\" > \"$0.fds\"\n");
  auto launch = start_opener("mailto:help@quarlo.test?subject=a b; rm -rf x", program);
  ASSERT_TRUE(launch) << launch.error();
  ASSERT_TRUE(launch->verdict());
  EXPECT_EQ(test::file_text(program + ".args"), "mailto:help@quarlo.test?subject=a b; rm -rf x\n");
  EXPECT_EQ(test::file_text(program + ".sid"), std::to_string(launch->pid()) + "\n");
  const std::string fds = test::file_text(program + ".fds");
  EXPECT_NE(fds.find("fd/0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_NE(fds.find("fd/1 -> /dev/null"), std::string::npos) << fds;
}

}  // namespace
}  // namespace quarlo::desktop
