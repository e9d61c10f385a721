// The desktop's lifecycle and daemon logs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

constexpr const char* kLogFolder = ".local/state/com.orvane.quarlo.desktop";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A temporary HOME with the XDG variables unset, so the log folder is the
// home's `.local/state/<identifier>`.
struct LogHome {
  test::TempHome home;
  test::ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
  test::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
  test::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  std::string folder() const { return home.path() + "/" + kLogFolder; }
  std::string file(const std::string& name) const { return folder() + "/" + name; }
  DesktopContext context() const {
    DesktopContext c;
    c.home = home.path();
    c.data_dir = home.data_dir();
    c.log_dir = folder();
    return c;
  }
};

// Sets the umask for the test's lifetime.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
};

TEST(LifecycleLog, AppendsEachLineWithOneLineFeedAndNeverRotates) {
  LogHome h;
  ScopedUmask mask(022);
  lifecycle_log("x");
  EXPECT_EQ(test::file_text(h.file("lifecycle.log")), "x\n");
  // A line that already ends in a line feed gets a second one.
  lifecycle_log("window close → hide (app and daemon keep running)\n");
  EXPECT_EQ(test::file_text(h.file("lifecycle.log")), "x\nwindow close → hide (app and daemon keep running)\n\n");
  EXPECT_EQ(test::file_mode(h.file("lifecycle.log")), 0644u);
  EXPECT_EQ(test::file_mode(h.folder()), 0755u);
  EXPECT_EQ(test::file_mode(h.home.path() + "/.local/state"), 0755u);

  const std::string line(1023, 'a');
  const DesktopContext c = h.context();
  while (file_size(h.file("lifecycle.log")) <= 600u * 1024) lifecycle_log(c, line);
  EXPECT_GT(file_size(h.file("lifecycle.log")), 600u * 1024);
  EXPECT_FALSE(exists(h.file("lifecycle.log.1")));
  EXPECT_EQ(test::file_text(h.file("lifecycle.log")).rfind("x\n", 0), 0u);
}

TEST(LifecycleLog, XdgStateHomeMovesTheFolder) {
  LogHome h;
  test::TempDir state;
  test::ScopedEnv xdg("XDG_STATE_HOME", state.path());
  lifecycle_log("moved");
  EXPECT_EQ(test::file_text(state.path() + "/com.orvane.quarlo.desktop/lifecycle.log"), "moved\n");
  EXPECT_FALSE(exists(h.folder()));
}

TEST(DaemonLog, RotatesOnlyOnceTheLimitIsReached) {
  struct Row {
    std::uint64_t size;
    bool older_copy;  // a daemon.log.1 there before
    bool rotates;
  };
  const Row rows[] = {
      {524288, false, true},
      {524288, true, true},  // the older copy is replaced
      {524287, false, false},
      {524287, true, false},
      {600000, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + (row.older_copy ? " with an older copy" : ""));
    test::TempDir dir;
    const std::string before(row.size, 'b');
    test::put_file(dir.file("daemon.log"), before);
    if (row.older_copy) test::put_file(dir.file("daemon.log.1"), "older\n");
    append_log_line(dir.path(), "start_bundled: next");
    if (row.rotates) {
      EXPECT_EQ(test::file_text(dir.file("daemon.log")), "start_bundled: next\n");
      EXPECT_EQ(file_size(dir.file("daemon.log.1")), row.size);
      EXPECT_EQ(test::file_text(dir.file("daemon.log.1")), before);
    } else {
      EXPECT_EQ(test::file_text(dir.file("daemon.log")), before + "start_bundled: next\n");
      EXPECT_EQ(test::file_text(dir.file("daemon.log.1")), row.older_copy ? "older\n" : "(missing)");
    }
  }
}

TEST(DaemonLog, RotateAloneRenamesTheLogExtension) {
  test::TempDir dir;
  test::put_file(dir.file("daemon.log"), "0123456789");
  rotate_daemon_log(dir.file("daemon.log"), {.rotate_at = 11});
  EXPECT_TRUE(exists(dir.file("daemon.log")));
  rotate_daemon_log(dir.file("daemon.log"), {.rotate_at = 10});
  EXPECT_FALSE(exists(dir.file("daemon.log")));
  EXPECT_EQ(test::file_text(dir.file("daemon.log.1")), "0123456789");
  // A missing file is no failure.
  rotate_daemon_log(dir.file("daemon.log"), {.rotate_at = 0});
  EXPECT_EQ(test::file_text(dir.file("daemon.log.1")), "0123456789");
}

TEST(DaemonLog, AppendDaemonLogWritesInTheContextsLogFolder) {
  LogHome h;
  ScopedUmask mask(027);
  append_daemon_log(h.context(), "session host: bundled (hash pin)");
  EXPECT_EQ(test::file_text(h.file("daemon.log")), "session host: bundled (hash pin)\n");
  EXPECT_EQ(test::file_mode(h.file("daemon.log")), 0640u);
  EXPECT_EQ(test::file_mode(h.folder()), 0750u);
}

TEST(DesktopLogs, ALogFolderThatIsAPlainFileMakesEveryCallANoOp) {
  LogHome h;
  test::put_file(h.folder(), "not a folder");
  const DesktopContext c = h.context();
  lifecycle_log("a");
  lifecycle_log(c, "b");
  append_daemon_log(c, "c");
  append_log_line(c.log_dir.value(), "d");
  EXPECT_EQ(test::file_text(h.folder()), "not a folder");
}

TEST(DesktopLogs, WithoutAHomeOnlyTheLifecycleLogIsWrittenUnderTheCurrentFolder) {
  test::TempDir cwd;
  test::TempHome home;  // never written: the context has no home
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  struct Back {
    const char* dir;
    ~Back() { (void)!::chdir(dir); }
  } back{old};

  DesktopContext homeless;
  homeless.data_dir = ".quarlo";
  lifecycle_log(homeless, "no home");
  append_daemon_log(homeless, "lost");
  EXPECT_EQ(test::file_text(cwd.file(std::string(kLogFolder) + "/lifecycle.log")), "no home\n");
  EXPECT_FALSE(exists(cwd.file(std::string(kLogFolder) + "/daemon.log")));
  EXPECT_FALSE(exists(home.path() + "/.local"));
}

TEST(DesktopLogs, TheBuiltInServicesWriteBothLogsInTheHomesLogFolder) {
  LogHome h;
  auto services = make_builtin_services();
  services->lifecycle_log("service unit refresh skipped (Failed)");
  services->append_daemon_log("session host: bundled (hash pin)");
  EXPECT_EQ(test::file_text(h.file("lifecycle.log")), "service unit refresh skipped (Failed)\n");
  EXPECT_EQ(test::file_text(h.file("daemon.log")), "session host: bundled (hash pin)\n");
}

// Gives the standard streams back however the test ends.
struct SinkReset {
  ~SinkReset() { set_log_sink({}); }
};

TEST(DesktopLogs, TheCoresLogLinesLandInDaemonLog) {
  LogHome h;
  SinkReset reset;
  send_core_log_to_daemon_log(h.context());
  log_err("files: /x/.quarlo/pairing.json is damaged (expected a record); kept a copy at /y");
  log_out("restored session build");
  EXPECT_EQ(test::file_text(h.file("daemon.log")),
            "files: /x/.quarlo/pairing.json is damaged (expected a record); kept a copy at /y\n"
            "restored session build\n");

  set_log_sink({});
  testing::internal::CaptureStderr();
  log_err("back on standard error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "back on standard error\n");
  EXPECT_EQ(test::file_text(h.file("daemon.log")).find("back on"), std::string::npos);

  // Without a log folder the streams stay.
  DesktopContext homeless;
  send_core_log_to_daemon_log(homeless);
  testing::internal::CaptureStderr();
  log_err("still standard error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "still standard error\n");
}

TEST(DaemonLog, ConcurrentWritersKeepEveryLineWholeAndTheRotatedFileFull) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const DaemonLogSettings settings{.rotate_at = 16 * 1024};
  test::TempDir dir;
  const std::string log = dir.file("daemon.log");
  const std::string rotated = dir.file("daemon.log.1");

  // Watches the rotated file while the writers run: it must never be seen
  // smaller than the limit (a second rename would put a fresh file there).
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> smallest_rotated{UINT64_MAX};
  std::atomic<int> rotated_seen{0};
  {
    std::jthread watcher([&] {
      while (!done.load()) {
        struct stat st {};
        if (::stat(rotated.c_str(), &st) == 0) {
          rotated_seen.fetch_add(1);
          auto size = static_cast<std::uint64_t>(st.st_size);
          auto cur = smallest_rotated.load();
          while (size < cur && !smallest_rotated.compare_exchange_weak(cur, size)) {
          }
        }
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          append_log_line(dir.path(), "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                          std::string(40 + (i % 23), 'x') + " end",
                          settings);
      });
    }
    for (auto& w : writers) w.join();
    done = true;
  }
  EXPECT_GE(smallest_rotated.load(), settings.rotate_at);
  EXPECT_GT(rotated_seen.load(), 0);

  const std::regex whole("writer [0-7] line [0-9]+ x{40,62} end");
  std::uint64_t lines = 0;
  for (const std::string& path : {rotated, log}) {
    std::string text = test::file_text(path);
    ASSERT_FALSE(text.empty()) << path;
    ASSERT_EQ(text.back(), '\n') << path;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      ASSERT_TRUE(std::regex_match(line, whole)) << path << ": " << line;
      start = end + 1;
      ++lines;
    }
  }
  EXPECT_GE(file_size(rotated), settings.rotate_at);
  EXPECT_LT(file_size(log), settings.rotate_at + 200);
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace quarlo::desktop
