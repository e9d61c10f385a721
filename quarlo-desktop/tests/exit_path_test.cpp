// The desktop's exit path over recording services: what it removes, what it
// stops and in which order, that no failing step stops the next, and the
// watch children of a real session host killed while the host lives on.
#include "quarlo-desktop/src/lib/exit_path.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "attention/watch_registry.h"
#include "desktop_fakes.h"
#include "lib/spawn.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

using Strings = std::vector<std::string>;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Gone and reaped: no process and no zombie under that id.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The calls of the exit path's own steps, in order.
Strings steps(const test::CallLog& log) {
  Strings out;
  for (const auto& c : log.calls())
    if (!c.starts_with("lifecycle_log")) out.push_back(c);
  return out;
}

class ExitPath : public testing::Test {
 protected:
  void SetUp() override { kill_registered_watch_children(); }  // what earlier tests left

  std::string status_file() const { return home_.data_dir() + "/remote-status.json"; }

  test::TempHome home_;
  test::CallLog log_;
  test::RecordingServices services_{log_};
};

TEST_F(ExitPath, WithTheDaemonInsideTheStatusFileGoesAndNoServiceIsStopped) {
  test::put_file(status_file(), R"({"state":"on","hostname":"x.quarlo.test","pid":1})");
  services_.bundled_running = true;
  services_.started_by_desktop = true;  // not asked: the daemon was ours
  run_exit_path(services_);
  EXPECT_FALSE(exists(status_file()));
  EXPECT_EQ(steps(log_), (Strings{"stop_remote_access", "clear_last_remote_status", "stop_bundled_server"}));
}

TEST_F(ExitPath, WithoutItOnlyAServiceTheDesktopStartedIsStopped) {
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "started by the desktop" : "found running");
    test::CallLog log;
    test::RecordingServices services(log);
    services.started_by_desktop = started;
    test::put_file(status_file(), R"({"state":"off","reason":"x"})");
    run_exit_path(services);
    EXPECT_EQ(test::file_text(status_file()), R"({"state":"off","reason":"x"})");
    Strings want = {"stop_remote_access", "stop_bundled_server", "service_started_by_desktop"};
    if (started) want.push_back("bootout_service_unit");
    EXPECT_EQ(steps(log), want);
  }
}

TEST_F(ExitPath, ARelayThatRanLeavesItsLogEmptyAndOtherwiseTheLogIsUntouched) {
  const std::string path = home_.data_dir() + "/cloudflared.log";
  services_.cloudflared_log = path;
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "relay running" : "no relay");
    test::put_file(path, "connected to the edge\n");
    services_.relay_running = running;
    stop_remote_access_and_clear_log(services_);
    EXPECT_EQ(test::file_text(path), running ? "" : "connected to the edge\n");
    EXPECT_FALSE(services_.relay_running);
  }
  // A missing log is created empty.
  ::unlink(path.c_str());
  services_.relay_running = true;
  stop_remote_access_and_clear_log(services_);
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(test::file_text(path), "");
}

// A `session-host-watch` child of the host, registered as the in-process
// daemon's watcher registers it.
std::shared_ptr<WatchChild> watch_child(const std::string& id) {
  SpawnOptions o;
  o.argv = {test::quarlo_bin(), "session-host-watch", id};
  o.stdin_fd = kDevNull;
  o.stdout_fd = kDevNull;
  o.stderr_fd = kDevNull;
  auto pid = spawn_process(o);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error());
  auto child = std::make_shared<WatchChild>();
  child->pid = pid ? *pid : -1;
  register_watch_child(child);
  return child;
}

TEST_F(ExitPath, TheWatchChildrenEndAndTheSessionHostLivesOn) {
  test::RunningHost host({.id = "w1"});
  auto a = watch_child("w1");
  auto b = watch_child("w1");
  ASSERT_GT(a->pid, 0);
  ASSERT_GT(b->pid, 0);
  ASSERT_EQ(registered_watch_children(), 2u);
  services_.bundled_running = true;
  run_exit_path(services_);
  EXPECT_TRUE(a->status && b->status);
  EXPECT_TRUE(gone(a->pid));
  EXPECT_TRUE(gone(b->pid));
  EXPECT_EQ(registered_watch_children(), 0u);
  EXPECT_EQ(::kill(host.pid(), 0), 0) << "the session host ended with its watchers";
  EXPECT_FALSE(host.wait_exit(std::chrono::milliseconds(200)));
}

TEST_F(ExitPath, AFailingStepDoesNotStopTheNext) {
  // The daemon inside: the relay's log cannot be written and there is no
  // status file to remove.
  services_.relay_running = true;
  services_.cloudflared_log = home_.path() + "/no such folder/cloudflared.log";
  services_.bundled_running = true;
  auto first = watch_child("nobody");
  run_exit_path(services_);
  EXPECT_EQ(steps(log_), (Strings{"stop_remote_access", "clear_last_remote_status", "stop_bundled_server"}));
  EXPECT_TRUE(first->status);

  // A service the desktop started that will not stop.
  test::CallLog log;
  test::RecordingServices services(log);
  services.started_by_desktop = true;
  services.bootout_answer = fail(std::string("systemctl failed"));
  auto second = watch_child("nobody");
  run_exit_path(services);
  EXPECT_EQ(steps(log), (Strings{"stop_remote_access", "stop_bundled_server", "service_started_by_desktop",
                                 "bootout_service_unit"}));
  EXPECT_TRUE(second->status);
  EXPECT_TRUE(gone(second->pid));
}

}  // namespace
}  // namespace quarlo::desktop
