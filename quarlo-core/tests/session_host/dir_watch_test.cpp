#include "session_host/dir_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "session_host/watcher_wakeup.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::wait_until;

ino_t ino_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string fd_target(const std::string& fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + fd, ec);
  return ec ? std::string() : target.string();
}

std::vector<std::string> open_fds() {
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
    fds.push_back(e.path().filename().string());
  return fds;
}

// How many kernel folder watches of this process are on the inode `ino`, as
// the kernel lists them ("inotify wd:1 ino:1a2b sdev:...").
int kernel_watches_on(ino_t ino) {
  std::ostringstream want;
  want << " ino:" << std::hex << ino << ' ';
  int count = 0;
  for (const auto& fd : open_fds()) {
    if (fd_target(fd) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0 && line.find(want.str()) != std::string::npos) ++count;
  }
  return count;
}

bool watching(const DirWatcher& w, const std::string& path) {
  auto paths = w.watched();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

std::string make_dir(const std::string& path) {
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  return path;
}

class DirWatchTest : public ::testing::Test {
 protected:
  ~DirWatchTest() override {
    release_.notify();
    watcher_.reset();  // joins the thread before what it calls goes away
  }

  // A watcher whose wake-ups are counted and can be waited for; with
  // `hold_first` its thread stays inside the first wake-up until release(),
  // so later events pile up in the queue and arrive as one batch.
  DirWatcher& start(bool hold_first = false) {
    watcher_ = std::make_unique<DirWatcher>([this, hold_first] {
      if (++wakes_ == 1 && hold_first) {
        held_.notify();
        release_.wait_for(30s);
      }
      woken_.notify();
    });
    EXPECT_TRUE(watcher_->available());
    return *watcher_;
  }

  void expect_added(DirWatcher& w, const std::string& path) {
    auto r = w.watch(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, DirWatcher::Registered::kAdded) << path;
  }

  TempDir dir_;
  WatcherWakeup woken_;
  WatcherWakeup held_;
  WatcherWakeup release_;
  std::atomic<int> wakes_{0};
  std::unique_ptr<DirWatcher> watcher_;
};

TEST_F(DirWatchTest, SocketsAppearingOrVanishingWakeTheListener) {
  auto& w = start();
  std::string h = make_dir(dir_.file("h"));
  std::string g = make_dir(dir_.file("g"));
  expect_added(w, h);
  expect_added(w, g);
  UniqueFd a, b, c, d;

  // Each step is one folder event, so one batch and one wake-up.
  struct Step {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"socket bound", [&] { a = test::bind_unix_socket(h + "/a.sock"); }},
      {"socket removed", [&] { ASSERT_EQ(::unlink((h + "/a.sock").c_str()), 0); }},
      {"socket moved in",
       [&] {
         b = test::bind_unix_socket(dir_.file("b.sock"));
         ASSERT_EQ(::rename(dir_.file("b.sock").c_str(), (h + "/b.sock").c_str()), 0);
       }},
      {"socket moved out",
       [&] { ASSERT_EQ(::rename((h + "/b.sock").c_str(), dir_.file("c.sock").c_str()), 0); }},
      {"socket bound in the second folder", [&] { d = test::bind_unix_socket(g + "/d.sock"); }},
  };
  int expected = 0;
  for (const auto& step : steps) {
    step.act();
    ASSERT_TRUE(woken_.wait_for(10s)) << step.what;
    EXPECT_EQ(wakes_, ++expected) << step.what;
  }
}

TEST_F(DirWatchTest, OneWakeUpPerBatchOfEvents) {
  auto& w = start(/*hold_first=*/true);
  std::string h = make_dir(dir_.file("h"));
  std::string m = make_dir(dir_.file("m"));
  expect_added(w, h);
  expect_added(w, m);
  auto first = test::bind_unix_socket(h + "/first.sock");
  ASSERT_TRUE(held_.wait_for(10s));

  // Queued while the thread is held: ten sockets, then a folder deleted
  // last, whose registration drops only once the thread has reached it.
  std::vector<UniqueFd> burst;
  for (int i = 0; i < 10; ++i)
    burst.push_back(test::bind_unix_socket(h + "/s" + std::to_string(i) + ".sock"));
  ASSERT_EQ(::rmdir(m.c_str()), 0);
  release_.notify();

  ASSERT_TRUE(wait_until([&] { return !watching(w, m); }));
  // The held wake-up and at most the one for this batch; one per event
  // would be eleven or more by now.
  EXPECT_LE(wakes_, 2);
  EXPECT_TRUE(wait_until([&] { return wakes_ == 2; }));
  EXPECT_TRUE(watching(w, h));
}

TEST_F(DirWatchTest, FolderThatGoesAwayIsForgottenAndWatchedAgainWhenRegisteredAnew) {
  auto& w = start();
  struct Case {
    const char* what;
    const char* folder;
    std::function<void(const std::string&)> remove;
  } cases[] = {
      {"deleted", "h1", [](const std::string& p) { ASSERT_EQ(::rmdir(p.c_str()), 0); }},
      {"moved away", "h2",
       [](const std::string& p) { ASSERT_EQ(::rename(p.c_str(), (p + "-away").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string h = make_dir(dir_.file(c.folder));
    ino_t old_ino = ino_of(h);
    expect_added(w, h);
    auto again = w.watch(h);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, DirWatcher::Registered::kAlreadyWatched);
    EXPECT_EQ(kernel_watches_on(old_ino), 1);

    c.remove(h);
    ASSERT_TRUE(wait_until([&] { return !watching(w, h); }));
    // Its kernel watch ends too: a moved folder would otherwise go on
    // reporting from its new place.
    EXPECT_TRUE(wait_until([&] { return kernel_watches_on(old_ino) == 0; }));

    // Made again at the same path: the next registration watches it.
    make_dir(h);
    expect_added(w, h);
    {
      auto sock = test::bind_unix_socket(h + "/a.sock");
      EXPECT_TRUE(woken_.wait_for(10s));
      ASSERT_EQ(::unlink((h + "/a.sock").c_str()), 0);
    }
    // Only a working watch notices the new folder going away.
    c.remove(h);
    EXPECT_TRUE(wait_until([&] { return !watching(w, h); }));
  }
  EXPECT_TRUE(w.watched().empty());
}

TEST_F(DirWatchTest, FolderRemovedWhileStillHeldIsNotMistakenForItsSuccessor) {
  auto& w = start();
  // A host that still holds its socket after the file was unlinked keeps a
  // removed folder alive in the kernel, which reports the removal only once
  // the socket closes; until then the registration looks current.
  auto remove_held = [](const std::string& folder) {
    auto sock = test::bind_unix_socket(folder + "/a.sock");
    EXPECT_EQ(::unlink((folder + "/a.sock").c_str()), 0);
    EXPECT_EQ(::rmdir(folder.c_str()), 0);
    return sock;
  };

  // Registered again while missing: refused, and no longer registered.
  std::string h = make_dir(dir_.file("h"));
  ino_t h_ino = ino_of(h);
  expect_added(w, h);
  auto held_h = remove_held(h);
  auto gone = w.watch(h);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "cannot watch " + h + ": No such file or directory");
  EXPECT_FALSE(watching(w, h));
  EXPECT_EQ(kernel_watches_on(h_ino), 0);

  // Registered again once made anew: the new folder replaces the old one.
  std::string g = make_dir(dir_.file("g"));
  ino_t old_ino = ino_of(g);
  expect_added(w, g);
  auto held_g = remove_held(g);
  make_dir(g);
  ino_t new_ino = ino_of(g);
  expect_added(w, g);
  EXPECT_EQ(kernel_watches_on(old_ino), 0);
  EXPECT_EQ(kernel_watches_on(new_ino), 1);
  // Only a working watch on the new folder notices it going away.
  ASSERT_EQ(::rmdir(g.c_str()), 0);
  EXPECT_TRUE(wait_until([&] { return w.watched().empty(); }));
}

TEST_F(DirWatchTest, LostEventsForgetEveryFolderSoTheNextRegistrationStartsOver) {
  int max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 100000)
    GTEST_SKIP() << "event queue limit " << max_queued << " is too large to overflow quickly";
  auto& w = start(/*hold_first=*/true);
  std::string h = make_dir(dir_.file("h"));
  std::string g = make_dir(dir_.file("g"));
  ino_t h_ino = ino_of(h), g_ino = ino_of(g);
  expect_added(w, h);
  expect_added(w, g);
  auto first = test::bind_unix_socket(h + "/first.sock");
  ASSERT_TRUE(held_.wait_for(10s));

  // More events than the kernel keeps: the rest, a folder's removal among
  // them perhaps, are lost.
  for (int i = 0; i <= max_queued; ++i) {
    int fd = ::open((g + "/f" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                    0600);
    ASSERT_GE(fd, 0) << errno_text(errno);
    ::close(fd);
  }
  release_.notify();

  ASSERT_TRUE(wait_until([&] { return w.watched().empty(); }));
  EXPECT_TRUE(wait_until(
      [&] { return kernel_watches_on(h_ino) == 0 && kernel_watches_on(g_ino) == 0; }));
  expect_added(w, h);
  EXPECT_EQ(kernel_watches_on(h_ino), 1);
  first.reset();
  ASSERT_EQ(::unlink((h + "/first.sock").c_str()), 0);
  ASSERT_EQ(::rmdir(h.c_str()), 0);
  EXPECT_TRUE(wait_until([&] { return !watching(w, h); }));
}

TEST_F(DirWatchTest, OnlyFoldersAreRegisteredAndFinalLinksAreNotFollowed) {
  auto& w = start();
  std::string h = make_dir(dir_.file("h"));
  ASSERT_EQ(::symlink("h", dir_.file("link").c_str()), 0);
  test::put_file(dir_.file("file"), "x");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_.file("missing"), "cannot watch " + dir_.file("missing") + ": No such file or directory"},
      {dir_.file("file"), "cannot watch " + dir_.file("file") + ": Not a directory"},
      {dir_.file("link"), "cannot watch " + dir_.file("link") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = w.watch(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  expect_added(w, h);
  EXPECT_EQ(w.watched(), std::vector<std::string>{h});

  ino_t ino = ino_of(h);
  watcher_.reset();
  EXPECT_EQ(kernel_watches_on(ino), 0);  // nothing outlives the watcher
}

TEST(DirWatch, WithoutAnEventQueueNothingIsRegistered) {
  TempDir dir;
  auto results = test::race_processes(1, [&] {
    // No descriptor can be opened, so there is no queue.
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return std::string("setrlimit failed");
    std::atomic<int> wakes{0};
    DirWatcher w([&] { ++wakes; });
    if (w.available()) return std::string("available without descriptors");
    auto r = w.watch(dir.path());
    if (!r) return "refused: " + r.error();
    if (*r != DirWatcher::Registered::kUnavailable) return std::string("registered");
    if (!w.watched().empty()) return std::string("registry not empty");
    return std::string("ok");
  });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "ok");
}

TEST(DirWatch, UnmountedFolderIsForgotten) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  std::string m = make_dir(dir.file("m"));
  auto results = test::race_processes(1, [&] {
    // A mount namespace of the child's own, so nothing outside sees the mount.
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + errno_text(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: private mounts: " + errno_text(errno);
    if (::mount("tmpfs", m.c_str(), "tmpfs", 0, "mode=0700") != 0)
      return "skip: mount: " + errno_text(errno);
    WatcherWakeup woken;
    DirWatcher w([&] { woken.notify(); });
    auto r = w.watch(m);
    if (!r || *r != DirWatcher::Registered::kAdded) return std::string("not registered");
    if (::umount2(m.c_str(), 0) != 0) return "umount: " + errno_text(errno);
    if (!woken.wait_for(10s)) return std::string("no wake-up");
    if (!wait_until([&] { return w.watched().empty(); })) return std::string("still registered");
    return std::string("ok");
  });
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]);
  if (results[0]->rfind("skip:", 0) == 0) GTEST_SKIP() << *results[0];
  EXPECT_EQ(*results[0], "ok");
}

TEST(DirWatch, ProcessWideWatcherWakesTheSessionWatcher) {
  std::vector<DirWatcher*> seen(8);
  {
    std::vector<std::thread> askers;
    for (auto& slot : seen) askers.emplace_back([&slot] { slot = &dir_watcher(); });
    for (auto& t : askers) t.join();
  }
  EXPECT_EQ(std::set<DirWatcher*>(seen.begin(), seen.end()).size(), 1u);
  DirWatcher& w = *seen[0];
  ASSERT_TRUE(w.available());

  // Its thread is named (by itself, as it starts: it may not have yet),
  // and its descriptors stay out of children.
  auto named = [] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      names.push_back(name);
    }
    return std::count(names.begin(), names.end(), "host-dir-watch");
  };
  EXPECT_TRUE(test::wait_until([&] { return named() != 0; }));
  EXPECT_EQ(named(), 1);
  for (const auto& fd : open_fds()) {
    auto target = fd_target(fd);
    if (target == "anon_inode:inotify" || target == "anon_inode:[eventfd]") {
      EXPECT_TRUE(::fcntl(std::stoi(fd), F_GETFD) & FD_CLOEXEC) << target;
    }
  }

  TempDir dir;
  std::string h = make_dir(dir.file("h"));
  auto r = w.watch(h);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, DirWatcher::Registered::kAdded);
  while (watcher_wakeup().wait_for(0ms)) {
  }
  auto sock = test::bind_unix_socket(h + "/s.sock");
  EXPECT_TRUE(watcher_wakeup().wait_for(10s));
}

}  // namespace
}  // namespace quarlo
