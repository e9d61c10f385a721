// Facts about other processes, from /proc.
#include "platform/proc_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "lib/spawn.h"
#include "platform/process_list.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

// A child that waits on a pipe, as another user when asked; ended and
// reaped with the object.
class WaitingChild {
 public:
  explicit WaitingChild(std::optional<uid_t> uid = std::nullopt) {
    int go[2], ready[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls: the parent may have threads. The parent's end
      // goes, so its close reaches the read below.
      ::close(go[1]);
      if (uid && ::syscall(SYS_setuid, *uid) != 0) ::_exit(2);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(ready[1]);
    go_ = go[1];
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~WaitingChild() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) (void)wait_exit_status(pid_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

TEST(ProcInfo, TheRealUserOfAProcess) {
  EXPECT_EQ(pid_real_uid(::getpid()), ::getuid());
  EXPECT_EQ(pid_real_uid(0), std::nullopt);
  EXPECT_EQ(pid_real_uid(-1), std::nullopt);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  WaitingChild other(65534);
  EXPECT_EQ(pid_real_uid(other.pid()), 65534u);
}

TEST(ProcInfo, TheKernelsNameOfAProcess) {
  auto sleeper = spawn_process({.argv = {"sleep", "600"}, .stdin_fd = kDevNull, .stdout_fd = kDevNull});
  ASSERT_TRUE(sleeper) << sleeper.error();
  // Its name changes at exec: wait for that.
  EXPECT_TRUE(test::wait_until([&] { return pid_command_name(*sleeper) == "sleep"; }, std::chrono::seconds(30)))
      << pid_command_name(*sleeper).value_or("(none)");
  ::kill(*sleeper, SIGKILL);
  (void)wait_exit_status(*sleeper);
  EXPECT_EQ(pid_command_name(0), std::nullopt);
}

TEST(ProcInfo, TheProcessListHoldsEveryProcess) {
  WaitingChild child;
  auto pids = list_process_ids();
  ASSERT_TRUE(pids) << pids.error();
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), child.pid()), pids->end());
  EXPECT_TRUE(std::all_of(pids->begin(), pids->end(), [](pid_t p) { return p > 0; }));
}

TEST(ProcInfo, WhetherAProcessRunsInAServiceUnit) {
  // Fixture cgroup files under a /proc of the test's own.
  test::TempDir proc;
  struct Case {
    pid_t pid;
    std::string cgroup;  // empty: no file
    bool want;
  };
  const std::vector<Case> cases = {
      {101, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/quarlo.service\n", true},
      // cgroup v1: the unit on a later hierarchy's line counts too.
      {102, "12:pids:/user.slice\n1:name=systemd:/user.slice/user@1000.service/quarlo.service\n", true},
      {103, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-quarlo-desktop-42.scope\n", false},
      {104, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/myquarlo.service\n", false},
      {105, "0::/user.slice/quarlo.service/extra\n", false},
      {106, "", false},
  };
  for (const auto& c : cases) {
    if (!c.cgroup.empty()) test::put_file(proc.file(std::to_string(c.pid) + "/cgroup"), c.cgroup);
    EXPECT_EQ(pid_in_service_unit(c.pid, "quarlo.service", proc.path()), c.want) << c.pid;
  }
  // An unreadable cgroup file (a folder in its place) is not the unit's.
  std::filesystem::create_directories(proc.file("107/cgroup"));
  EXPECT_FALSE(pid_in_service_unit(107, "quarlo.service", proc.path()));
  // The real /proc: this test is no process of that unit.
  EXPECT_FALSE(pid_in_service_unit(::getpid(), "quarlo.service"));
}

}  // namespace
}  // namespace quarlo
