// Child runs: real programs (the built `quarlo`, /bin/sh) on real pipes,
// their messages taken from the run's channel, their threads counted in
// /proc.
#include "app/child_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "commands/logs_command.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct Collected {
  std::vector<std::string> outputs;
  std::optional<ChildFinished> finished;
  std::string text() const {
    std::string all;
    for (const auto& o : outputs) all += o;
    return all;
  }
};

// Every message until Finished (or 20 s without one).
Collected collect(ChildRun& run) {
  Collected c;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!c.finished && std::chrono::steady_clock::now() < end) {
    auto event = run.receive_for(100ms);
    if (!event) continue;
    if (auto* o = std::get_if<ChildOutput>(&*event)) c.outputs.push_back(o->text);
    if (auto* f = std::get_if<ChildFinished>(&*event)) c.finished = *f;
  }
  return c;
}

std::unique_ptr<ChildRun> start_sh(const std::string& script, ChildRunOptions options = {}) {
  options.program = "/bin/sh";
  auto run = start_child_run({"-c", script}, std::move(options));
  EXPECT_TRUE(run) << (run ? "" : run.error());
  return run ? std::move(*run) : nullptr;
}

TEST(ChildOutputText, CompleteTextNowAndAnUnfinishedCharacterLater) {
  struct Case {
    std::string pending;
    bool at_end;
    std::string taken;
    std::string left;
  };
  const Case cases[] = {
      {"plain", false, "plain", ""},
      {"a\xc3", false, "a", "\xc3"},                  // é cut after its first byte
      {"\xe2\x82", false, "", "\xe2\x82"},            // € cut after two of three
      {"x\xf0\x9f\x98", false, "x", "\xf0\x9f\x98"},  // an emoji missing its last byte
      {"a\xc3", true, "a\xef\xbf\xbd", ""},           // at the end it is replaced
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b", ""},  // invalid in the middle: all, replaced
      {"\xff\xc3", false, "\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"a\xe0\x80", false, "a\xef\xbf\xbd\xef\xbf\xbd", ""},  // overlong start never completes
      {"a\xed\xa0", false, "a\xef\xbf\xbd\xef\xbf\xbd", ""},  // a surrogate never completes
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string pending = c.pending;
    EXPECT_EQ(take_complete_utf8(pending, c.at_end), c.taken) << testing::PrintToString(c.pending);
    EXPECT_EQ(pending, c.left) << testing::PrintToString(c.pending);
  }
}

TEST(ChildRun, LogsArriveThenFinishedOk) {
  test::TempHome home;
  std::filesystem::create_directories(std::filesystem::path(server_log_path()).parent_path());
  test::put_file(server_log_path(), "one\ntwo\nthree\nfour\nfive\n");
  auto direct = test::run_quarlo({"logs", "--lines", "3"}, {{"HOME", home.path()}, {"NO_COLOR", "1"}});
  ASSERT_EQ(direct.status, 0) << direct.err;
  ASSERT_NE(direct.out.find("five"), std::string::npos) << direct.out;

  auto run = start_child_run({"logs", "--lines", "3"}, {.program = test::quarlo_bin()});
  ASSERT_TRUE(run) << run.error();
  auto got = collect(**run);
  ASSERT_TRUE(got.finished);
  EXPECT_EQ(*got.finished, (ChildFinished{true, std::nullopt}));
  EXPECT_EQ(got.text(), direct.out + direct.err);
  EXPECT_EQ((*run)->try_receive(), std::nullopt);  // nothing after Finished
}

TEST(ChildRun, TheExitDecidesOk) {
  const std::pair<std::string, bool> cases[] = {
      {"exit 0", true},
      {"exit 3", false},
      {"kill -9 $$", false},
      // NO_COLOR is set for it, and its input is empty.
      {"test \"$NO_COLOR\" = 1 && ! read x", true},
  };
  for (const auto& [script, ok] : cases) {
    auto run = start_sh(script);
    ASSERT_TRUE(run);
    auto got = collect(*run);
    ASSERT_TRUE(got.finished) << script;
    EXPECT_EQ(got.finished->ok, ok) << script << "\n" << got.text();
    EXPECT_EQ(got.finished->note, std::nullopt) << script;
  }
}

TEST(ChildRun, BothStreamsAndWholeCharacters) {
  // "é" cut in two by a pause, and a byte that is no UTF-8 at all.
  auto run = start_sh("printf '\\303'; sleep 0.2; printf '\\251'; printf 'x\\377' >&2");
  ASSERT_TRUE(run);
  auto got = collect(*run);
  ASSERT_TRUE(got.finished);
  std::vector<std::string> want_one = {"é", "x\xef\xbf\xbd"};
  std::vector<std::string> want_other = {"x\xef\xbf\xbd", "é"};
  EXPECT_TRUE(got.outputs == want_one || got.outputs == want_other)
      << testing::PrintToString(got.outputs);
}

TEST(ChildRun, AProgramThatCannotStartStartsNoThread) {
  const std::size_t before = thread_count();
  auto run = start_child_run({"status"}, {.program = "/nonexistent/quarlo"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory");
  EXPECT_EQ(thread_count(), before);
}

class SignalRecorder {
 public:
  std::function<int(pid_t, int)> sender() {
    return [this](pid_t pid, int sig) {
      std::lock_guard lock(mu_);
      calls_.emplace_back(pid, sig);
      return ::kill(pid, sig);
    };
  }
  std::vector<std::pair<pid_t, int>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<pid_t, int>> calls_;
};

TEST(ChildRun, StoppingARunningChildKillsItAndSaysSo) {
  SignalRecorder signals;
  const std::size_t before = thread_count();
  {
    auto run = start_sh("echo started; exec sleep 600", {.send_signal = signals.sender()});
    ASSERT_TRUE(run);
    auto first = run->receive_for(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ChildEvent(ChildOutput{"started\n"}));
    stop_child_run(*run);
    auto got = collect(*run);
    ASSERT_TRUE(got.finished);
    EXPECT_EQ(*got.finished, (ChildFinished{false, std::string(kStoppedNote)}));
    EXPECT_EQ(signals.calls(), (std::vector<std::pair<pid_t, int>>{{run->pid(), SIGKILL}}));
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(ChildRun, AnExitAlreadyRecordedIsNeverSignalled) {
  SignalRecorder signals;
  auto run = start_sh("exit 0", {.send_signal = signals.sender()});
  ASSERT_TRUE(run);
  auto got = collect(*run);
  ASSERT_TRUE(got.finished);
  stop_child_run(*run);
  stop_child_run(*run);
  EXPECT_TRUE(signals.calls().empty());
  EXPECT_EQ(run->try_receive(), std::nullopt);
}

TEST(ChildRun, AGrandchildHoldingThePipeDelaysNothingAndIsLeftAlone) {
  const std::size_t before = thread_count();
  pid_t grandchild = 0;
  {
    // The grandchild keeps both pipes open long after the child has gone.
    auto run = start_sh("sleep 600 & echo $!");
    ASSERT_TRUE(run);
    auto got = collect(*run);
    ASSERT_TRUE(got.finished);
    EXPECT_TRUE(got.finished->ok);
    grandchild = static_cast<pid_t>(std::stol("0" + got.text()));
    ASSERT_GT(grandchild, 0) << got.text();
    EXPECT_EQ(::kill(grandchild, 0), 0);
    // Dropping the run wakes the readers that still wait on the pipes.
  }
  EXPECT_EQ(thread_count(), before);
  ::kill(grandchild, SIGKILL);
}

TEST(ChildRun, DroppingARunningRunEndsItsChild) {
  const std::size_t before = thread_count();
  pid_t pid = 0;
  {
    auto run = start_sh("exec sleep 600");
    ASSERT_TRUE(run);
    pid = run->pid();
  }
  EXPECT_EQ(thread_count(), before);
  // Killed and reaped by the waiter: no child of ours is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quarlo::cli
