// `quarlo update` as a user runs it: a copy of the built program (with or
// without `.headless`), a temporary HOME, and a fake update server reached
// through the test build's cloud origin. The service-definition refresh of
// an install runs in this process against a fake `systemctl`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "lib/fd.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/spawn.h"
#include "lib/version.h"
#include "service/service_control.h"
#include "support/fake_service_manager.h"
#include "support/scripted_http_server.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"
#include "commands/update_command.h"

namespace quarlo::cli {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

const std::string kV = kVersion;

class UpdateCommand : public testing::Test {
 protected:
  void SetUp() override {
    headless_copy_ = test::place_quarlo_copy(dir_.path() + "/pkg");
    test::put_file(dir_.path() + "/pkg/.headless", "");
    plain_copy_ = test::place_quarlo_copy(dir_.path() + "/plain");
  }

  void answer(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }

  Env env() const {
    return {{"HOME", home_.path()},
            {"QUARLO_TEST_CLOUD_ORIGIN", "http://127.0.0.1:" + std::to_string(server_.port())},
            {"QUARLO_INIT", "none"},
            {"PORT", std::nullopt}};
  }

  test::ProcessResult run(const std::vector<std::string>& args, const std::string& program = {}) {
    std::vector<std::string> argv{program.empty() ? headless_copy_ : program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, env());
  }

  test::TempHome home_;
  test::TempDir dir_;
  std::string headless_copy_, plain_copy_;
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> answers_{{204, ""}};
  test::ScriptedHttpServer server_{[this](const test::ScriptedRequest&, int fd) {
    std::pair<int, std::string> a;
    {
      std::lock_guard lock(mu_);
      a = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
    }
    test::write_all(fd, test::http_answer(a.first, {{"Content-Type", "application/json"}}, a.second));
  }};
};

std::string offer(const std::string& version, const std::string& notes = "") {
  json::Json j{{"version", version}, {"url", "https://127.0.0.1:9/a.tar.gz"}, {"signature", "x"}};
  if (!notes.empty()) j["notes"] = notes;
  return j.dump();
}

TEST_F(UpdateCommand, CheckSaysWhatTheServerSaid) {
  struct Case {
    std::vector<std::pair<int, std::string>> answers;
    std::vector<std::string> args;
    std::string out;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {{{204, ""}}, {"update", "--check"}, "quarlo " + kV + " is up to date.\n", 1},
      {{{200, offer("9.0.0")}},
       {"update", "--check"},
       "Update available: " + kV + " → 9.0.0. Run `quarlo update` to install it.\n",
       1},
      {{{503, "busy"}},
       {"update", "--check"},
       "quarlo " + kV +
           ": could not check for updates (the update server answered 503). Nothing was changed — "
           "try again later.\n",
       2},
      {{{200, offer("9.0.0")}},
       {"update", "--check", "--ask"},
       "Update available: " + kV + " → 9.0.0. Run `quarlo update` to install it.\n",
       1},
  };
  for (const auto& c : cases) {
    answer(c.answers);
    const auto before = server_.requests().size();
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server_.requests().size() - before, c.requests) << c.out;
  }
  for (const auto& req : server_.requests())
    EXPECT_TRUE(req.target.starts_with("/api/updates/linux-headless/")) << req.target;
}

TEST_F(UpdateCommand, OnlyTheStandalonePackageUpdatesItself) {
  auto r = run({"update"}, plain_copy_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quarlo: on this computer the quarlo app updates itself\n");
  EXPECT_TRUE(server_.requests().empty());
}

std::string ten_notes() {
  std::string notes;
  for (int i = 1; i <= 10; ++i) notes += "note " + std::to_string(i) + "\n";
  return notes;
}

std::string offer_text() {
  std::string text = "Update available: " + kV + " → 9.0.0.\n\nWhat's new:\n";
  for (int i = 1; i <= 8; ++i) text += "  note " + std::to_string(i) + "\n";
  return text + "  …\n\n";
}

TEST_F(UpdateCommand, AskWithoutATerminalIsNotNow) {
  answer({{200, offer("9.0.0", ten_notes())}});
  auto r = run({"update", "--ask"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, offer_text() + "Not now — nothing was changed.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(UpdateCommand, AskInATerminal) {
  answer({{200, offer("9.0.0", ten_notes())}});
  test::TmuxTerminal tmux;
  std::string command;
  for (const auto& [k, v] : env())
    if (v) command += k + "=" + shell_single_quote(*v) + " ";
  command += shell_single_quote(headless_copy_) + " update --ask; echo status=$?; exec sleep 600";
  tmux.open("no", command, 100, 40);
  ASSERT_TRUE(tmux.wait_screen("no", "Install it now? Your sessions keep running. [Y/n]"));
  EXPECT_TRUE(tmux.wait_screen("no", "  note 8"));
  EXPECT_EQ(tmux.screen("no").find("note 9"), std::string::npos);
  tmux.keys("no", {"n", "Enter"});
  EXPECT_TRUE(tmux.wait_screen("no", "status=0"));
  EXPECT_NE(tmux.screen("no").find("Not now — nothing was changed."), std::string::npos);

  // Yes by default: on to the install, which this copy cannot do.
  tmux.open("yes", command, 100, 40);
  ASSERT_TRUE(tmux.wait_screen("yes", "[Y/n]"));
  tmux.keys("yes", {"Enter"});
  EXPECT_TRUE(tmux.wait_screen("yes", "quarlo: this copy was not installed by the installer, so "
                                      "it cannot update itself"));
  EXPECT_TRUE(tmux.wait_screen("yes", "status=1"));
}

class UnitRefresh : public testing::Test {
 protected:
  void SetUp() override {
    fake_.answer("systemctl", "--user show-environment", 0);
  }
  std::string unit() const { return render_unit(root_ + "/current", 38790); }

  test::TempHome home_;
  test::FakeServiceManager fake_;
  test::ScopedEnv path_{"PATH", fake_.path()};
  test::ScopedEnv init_{"QUARLO_INIT", "systemd"};
  test::ScopedEnv activate_{"QUARLO_NO_ACTIVATE", std::nullopt};
  std::string root_ = home_.path() + "/.local/share/quarlo";
};

TEST_F(UnitRefresh, ADifferentUnitIsRewrittenAndReloaded) {
  test::put_file(service_file_path(), "[Unit]\nold\n", 0644);
  testing::internal::CaptureStderr();
  refresh_service_definition(root_, 38790);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(test::file_text(service_file_path()), unit());
  EXPECT_EQ(fake_.calls("systemctl"), std::vector<std::string>{"--user daemon-reload"});
}

TEST_F(UnitRefresh, AnEqualUnitIsLeftAlone) {
  test::put_file(service_file_path(), unit(), 0644);
  refresh_service_definition(root_, 38790);
  EXPECT_EQ(test::file_text(service_file_path()), unit());
  EXPECT_EQ(fake_.calls("systemctl"), std::vector<std::string>{});
}

TEST_F(UnitRefresh, AFailedWriteIsAWarning) {
  test::put_file(service_file_path(), "[Unit]\nold\n", 0644);
  // No file may grow past one byte: the unit reads, its new text cannot be written.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // Standard error into a pipe, which the limit does not touch.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);
  refresh_service_definition(root_, 38790);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string err(4096, '\0');
  ssize_t n = ::read(pipe_fds[0], err.data(), err.size());
  ::close(pipe_fds[0]);
  err.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_TRUE(err.starts_with("quarlo: could not refresh the service definition: ")) << err;
  EXPECT_EQ(test::file_text(service_file_path()), "[Unit]\nold\n");
  EXPECT_EQ(fake_.calls("systemctl"), std::vector<std::string>{});
}

TEST_F(UnitRefresh, NoUnitNoInitSystemNothingDone) {
  refresh_service_definition(root_, 38790);
  EXPECT_EQ(test::file_text(service_file_path()), "(missing)");
  test::ScopedEnv none("QUARLO_INIT", "none");
  test::put_file(service_file_path(), "[Unit]\nold\n", 0644);
  refresh_service_definition(root_, 38790);
  EXPECT_EQ(test::file_text(service_file_path()), "[Unit]\nold\n");
  EXPECT_EQ(fake_.calls("systemctl"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarlo::cli
