#include "platform/folder_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/test_support.h"

namespace quarlo {
namespace {

using test::TempDir;

FolderEventQueue make_queue() {
  auto q = FolderEventQueue::create();
  if (!q) throw std::runtime_error("no folder event queue: " + errno_text(q.error()));
  return std::move(*q);
}

std::vector<FolderEvent> take(FolderEventQueue& q) {
  auto batch = q.read_batch();
  EXPECT_TRUE(batch) << (batch ? "" : errno_text(batch.error()));
  return batch ? *batch : std::vector<FolderEvent>{};
}

TEST(FolderEvents, QueueIsCloseOnExecAndNeverBlocksWhenEmpty) {
  auto q = make_queue();
  EXPECT_TRUE(::fcntl(q.fd(), F_GETFD) & FD_CLOEXEC);
  // Nothing waits: the read returns at once with nothing rather than hanging.
  EXPECT_TRUE(take(q).empty());
}

TEST(FolderEvents, EntriesAppearingVanishingAndMovingAreWrites) {
  TempDir dir;
  std::string h = dir.file("h");
  ASSERT_EQ(::mkdir(h.c_str(), 0700), 0);
  auto q = make_queue();
  auto w = q.add(h);
  ASSERT_TRUE(w);

  // Each change is queued by the call that makes it, so one read sees all.
  {
    auto sock = test::bind_unix_socket(h + "/a.sock");
  }
  ASSERT_EQ(::unlink((h + "/a.sock").c_str()), 0);
  auto outside = test::bind_unix_socket(dir.file("b.sock"));
  ASSERT_EQ(::rename(dir.file("b.sock").c_str(), (h + "/b.sock").c_str()), 0);
  ASSERT_EQ(::rename((h + "/b.sock").c_str(), dir.file("c.sock").c_str()), 0);
  FolderEvent written{*w, kFolderWritten};
  EXPECT_EQ(take(q), (std::vector<FolderEvent>{written, written, written, written}));
}

TEST(FolderEvents, ChangesThatAddOrRemoveNoEntryAreNotReported) {
  TempDir dir;
  std::string h = dir.file("h");
  ASSERT_EQ(::mkdir(h.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((h + "/sub").c_str(), 0700), 0);
  test::put_file(h + "/file", "x");
  auto q = make_queue();
  ASSERT_TRUE(q.add(h));

  test::put_file(dir.file("elsewhere"), "x");  // a sibling folder
  auto nested = test::bind_unix_socket(h + "/sub/s.sock");  // watches are not recursive
  ASSERT_EQ(::chmod((h + "/file").c_str(), 0644), 0);
  int fd = ::open((h + "/file").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "more", 4), 4);
  ::close(fd);
  EXPECT_TRUE(take(q).empty());
}

TEST(FolderEvents, TheFolderItselfGoingAway) {
  TempDir dir;
  std::string h = dir.file("h");
  auto q = make_queue();

  // Deleted: the kernel drops the watch on its own.
  ASSERT_EQ(::mkdir(h.c_str(), 0700), 0);
  auto w = q.add(h);
  ASSERT_TRUE(w);
  ASSERT_EQ(::rmdir(h.c_str()), 0);
  EXPECT_EQ(take(q), (std::vector<FolderEvent>{{*w, kFolderDeleted}, {*w, kFolderRevoked}}));

  // Moved: the kernel keeps watching it under its new name until told to stop.
  ASSERT_EQ(::mkdir(h.c_str(), 0700), 0);
  w = q.add(h);
  ASSERT_TRUE(w);
  ASSERT_EQ(::rename(h.c_str(), dir.file("moved").c_str()), 0);
  auto in_moved = test::bind_unix_socket(dir.file("moved") + "/a.sock");
  EXPECT_EQ(take(q), (std::vector<FolderEvent>{{*w, kFolderRenamed}, {*w, kFolderWritten}}));
  q.remove(*w);
  EXPECT_EQ(take(q), (std::vector<FolderEvent>{{*w, kFolderRevoked}}));
  auto after = test::bind_unix_socket(dir.file("moved") + "/b.sock");
  EXPECT_TRUE(take(q).empty());
  q.remove(*w);  // already gone: passed over
}

TEST(FolderEvents, OnlyFoldersAreWatchedAndFinalLinksAreNotFollowed) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("real/h").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real/h", dir.file("link-to-h").c_str()), 0);
  ASSERT_EQ(::symlink("real", dir.file("link-to-real").c_str()), 0);
  test::put_file(dir.file("file"), "x");
  auto q = make_queue();

  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {dir.file("missing"), ENOENT},
      {dir.file("file"), ENOTDIR},
      {dir.file("link-to-h"), ENOTDIR},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    auto w = q.add(c.path);
    ASSERT_FALSE(w) << c.path;
    EXPECT_EQ(w.error(), c.err) << c.path;
  }
  // A link earlier in the path is followed; both names lead to one folder and
  // so to one watch.
  auto direct = q.add(dir.file("real/h"));
  auto via_link = q.add(dir.file("link-to-real/h"));
  ASSERT_TRUE(direct);
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*direct, *via_link);
}

}  // namespace
}  // namespace quarlo
