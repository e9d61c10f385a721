// The runner with a deadline against real programs run by /bin/sh: what a
// finished program printed, one that never started, one ended at its
// deadline with its whole process group, output beyond the limit, and a
// program whose background child keeps the pipe open.
#include "lib/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using Kind = RunOutcome::Kind;

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

TEST(CommandRunner, FinishedProgramsAndOnesThatNeverStarted) {
  struct Case {
    const char* what;
    SpawnOptions command;
    Kind kind;
    std::string output;
    std::optional<int> status;
  };
  SpawnOptions missing;
  missing.argv = {"/nonexistent/quarlo-no-such-program"};
  const std::vector<Case> cases = {
      {"missing", missing, Kind::kNotStarted, "", std::nullopt},
      {"two bytes, status 1", sh("printf ab; exit 1"), Kind::kFinished, "ab", 1},
      {"true", sh("true"), Kind::kFinished, "", 0},
      {"standard error only", sh("echo oops >&2"), Kind::kFinished, "", 0},
      {"reads nothing from standard input", sh("cat; echo done"), Kind::kFinished, "done\n", 0},
  };
  for (const auto& c : cases) {
    auto r = run_command_with_deadline(c.command, 10s);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.output, c.output) << c.what;
    EXPECT_EQ(r.exit_status, c.status) << c.what;
    EXPECT_FALSE(r.cut) << c.what;
    if (c.kind == Kind::kNotStarted) {
      EXPECT_FALSE(r.error.empty()) << c.what;
    }
  }
}

TEST(CommandRunner, AtTheDeadlineTheWholeGroupIsEnded) {
  const auto start = std::chrono::steady_clock::now();
  // The shell and a child of its own, both in the program's group.
  auto r = run_command_with_deadline(sh("sleep 10 & echo $! > /dev/null; sleep 10"), 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.kind, Kind::kTimedOut);
  EXPECT_TRUE(r.output.empty());
  // Never before the deadline and its pause (how much later is the bench's
  // business, not a test's).
  EXPECT_GE(took, 1s + kRunnerTermGrace);
}

TEST(CommandRunner, NoProcessOfTheGroupOutlivesTheDeadline) {
  test::TempDir dir;
  const std::string pids = dir.file("pids");
  auto r = run_command_with_deadline(
      sh("sleep 30 & echo $! > " + pids + "; echo $$ >> " + pids + "; sleep 30"), 1s);
  ASSERT_EQ(r.kind, Kind::kTimedOut);
  const std::string text = test::file_text(pids);
  std::vector<pid_t> found;
  for (const auto& line : {text.substr(0, text.find('\n')), text.substr(text.find('\n') + 1)})
    if (!line.empty()) found.push_back(static_cast<pid_t>(std::stol(line)));
  ASSERT_EQ(found.size(), 2u) << text;
  // The group's id is the shell's; nothing of it is left.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(-found[1], 0) != 0 && errno == ESRCH; }));
  for (pid_t p : found) EXPECT_TRUE(test::wait_until([&] { return ::kill(p, 0) != 0; })) << p;
}

TEST(CommandRunner, ADeadlineOfZeroEndsTheProgramAtTheFirstCheck) {
  auto r = run_command_with_deadline(sh("sleep 10"), 0s);
  EXPECT_EQ(r.kind, Kind::kTimedOut);
}

TEST(CommandRunner, OutputBeyondTheLimitIsDroppedButStillRead) {
  // 5 MiB at once, of a pattern that shows where the kept part comes from.
  auto r = run_command_with_deadline(sh("yes 0123456789abcde | head -c 5242880"), 30s);
  ASSERT_EQ(r.kind, Kind::kFinished);
  EXPECT_GE(r.output.size(), kRunnerOutputLimit);
  EXPECT_LT(r.output.size(), kRunnerOutputLimit + kRunnerReadSize);
  EXPECT_TRUE(r.cut);
  std::string expected;
  while (expected.size() < r.output.size()) expected += "0123456789abcde\n";
  expected.resize(r.output.size());
  EXPECT_EQ(r.output, expected) << "the beginning of the output";
}

TEST(CommandRunner, ABackgroundChildHoldingThePipeDoesNotHoldTheAnswer) {
  // The child keeps standard output open for 30 s; the answer comes after
  // the program's own exit, not at the deadline.
  auto r = run_command_with_deadline(sh("sleep 30 & echo hello"), 20s);
  EXPECT_EQ(r.kind, Kind::kFinished);
  EXPECT_EQ(r.output, "hello\n");
}

}  // namespace
}  // namespace quarlo
