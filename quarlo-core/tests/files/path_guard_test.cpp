// The path guard on temporary folders under a temporary HOME: where each
// relative path lands, every road into the data directory refused, the
// hard-link search and its budget, and open_resolved refusing a file swapped
// after the check.
#include "files/path_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using Kind = FileError::Kind;

class PathGuard : public testing::Test {
 protected:
  PathGuard() {
    root_ = fs::canonical(home_.path()).string() + "/app";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/a");
    fs::create_directories(fs::canonical(home_.path()).string() + "/app2");
    test::put_file(root_ + "/a.txt", "hello");
    test::put_file(data_dir() + "/token", "secret");
  }
  std::string data_dir() const { return fs::canonical(home_.path()).string() + "/.quarlo"; }
  static void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  static void hard_link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::link(target.c_str(), at.c_str()), 0) << at;
  }
  // Empty files f<from> .. f<to - 1> in `folder`, quickly.
  static void empty_files(const std::string& folder, int from, int to) {
    fs::create_directories(folder);
    for (int i = from; i < to; ++i) {
      int fd = ::open((folder + "/f" + std::to_string(i)).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // The resolved path, or the error kind's name.
  std::string resolve(std::string_view rel) const {
    auto r = resolve_in_root(root_, rel);
    return r ? r->path : r.error().log_text();
  }

  test::TempHome home_;
  std::string root_;
};

TEST_F(PathGuard, RelativePathsLandInsideTheCanonicalRoot) {
  link("/etc", root_ + "/out");
  link("sub", root_ + "/in");
  struct Case {
    const char* rel;
    std::string want;
  } cases[] = {
      {"", root_},
      {".", root_},
      {"/sub", root_ + "/sub"},
      {"//sub/./", root_ + "/sub"},
      {"a.txt", root_ + "/a.txt"},
      {"sub/missing/x", root_ + "/sub/missing/x"},
      // The dropped ".." never leaves the existing ancestor.
      {"missing/../../etc", root_ + "/missing/etc"},
      // An existing folder's ".." is the kernel's, not folded as text.
      {"a/../../x", "Denied"},
      {"..", "Denied"},
      // A sibling whose name begins with the root's is not inside it.
      {"../app2", "Denied"},
      {"out", "Denied"},
      {"out/passwd", "Denied"},
      {"in", root_ + "/sub"},
      {"in/new.txt", root_ + "/sub/new.txt"},
      {"\\sub", root_ + "/\\sub"},
      {"/../../../etc/passwd", "Denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.rel), c.want) << "'" << c.rel << "'";
  // An existing result carries what was examined.
  auto r = resolve_in_root(root_, "a.txt");
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(r->identity, (FileIdentity{st.st_dev, st.st_ino}));
  EXPECT_FALSE(resolve_in_root(root_, "sub/missing")->identity);
}

TEST_F(PathGuard, ARootThatIsGoneIsAnIoErrorWithTheSystemsText) {
  auto r = resolve_in_root(root_ + "/nowhere", "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FileError::io("No such file or directory"));
}

TEST_F(PathGuard, EveryRoadIntoTheDataDirectoryIsRefused) {
  const std::string home = fs::canonical(home_.path()).string();
  // A session in HOME itself: the folder by name, a link to it, a link into it.
  link(data_dir(), home + "/dd");
  link(data_dir() + "/token", home + "/tok");
  for (const char* rel : {".quarlo", ".quarlo/token", "dd", "dd/token", "tok", ".quarlo/missing"}) {
    auto r = resolve_in_root(home, rel);
    ASSERT_FALSE(r) << rel << " gave " << r->path;
    EXPECT_EQ(r.error().kind, Kind::kDenied) << rel;
  }
  // A hard link of a stored file, but not of an upload.
  test::put_file(data_dir() + "/uploads/t1/photo.jpg", "jpeg");
  hard_link(data_dir() + "/token", root_ + "/token-copy");
  hard_link(data_dir() + "/uploads/t1/photo.jpg", root_ + "/photo.jpg");
  EXPECT_EQ(resolve("token-copy"), "Denied");
  EXPECT_EQ(resolve("photo.jpg"), root_ + "/photo.jpg");
}

TEST_F(PathGuard, ADataDirectoryMadeOrMovedLaterIsGuardedFromTheNextCallOn) {
  fs::remove_all(data_dir());
  link(data_dir(), root_ + "/dd");
  // A dangling link is a missing name: it resolves, but nothing was
  // examined, so nothing can be opened through it.
  auto dangling = resolve_in_root(root_, "dd");
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(dangling->identity);
  fs::create_directories(data_dir());
  EXPECT_EQ(resolve("dd"), "Denied");
  fs::remove_all(data_dir());
  // The data directory moved into the session folder: ~/.quarlo is now a
  // link to root/state, which is refused by its canonical name.
  fs::create_directories(root_ + "/state");
  test::put_file(root_ + "/state/token", "secret");
  link(root_ + "/state", data_dir());
  EXPECT_EQ(resolve("state/token"), "Denied");
  EXPECT_EQ(resolve("state"), "Denied");
  EXPECT_EQ(resolve("a.txt"), root_ + "/a.txt");
}

TEST_F(PathGuard, TheHardLinkSearchRefusesWhenItsBudgetIsSpent) {
  // Two names for one file, neither in the data directory: refused only
  // when the search cannot finish.
  test::put_file(root_ + "/one", "x");
  hard_link(root_ + "/one", root_ + "/two");
  empty_files(data_dir() + "/junk", 0, 10);
  EXPECT_EQ(resolve("one"), root_ + "/one");
  empty_files(data_dir() + "/junk", 10, 4100);
  EXPECT_EQ(resolve("one"), "Denied");
  // A file with one name is never searched for.
  EXPECT_EQ(resolve("a.txt"), root_ + "/a.txt");
}

TEST_F(PathGuard, TreeSearchCountsEntriesAndSkipsUploadFolders) {
  struct stat st {};
  test::put_file(data_dir() + "/deep/er/target", "t");
  test::put_file(data_dir() + "/uploads/t1/hidden", "h");
  ASSERT_EQ(::stat((data_dir() + "/deep/er/target").c_str(), &st), 0);
  const FileIdentity target{st.st_dev, st.st_ino};
  ASSERT_EQ(::stat((data_dir() + "/uploads/t1/hidden").c_str(), &st), 0);
  const FileIdentity upload{st.st_dev, st.st_ino};
  ASSERT_EQ(::stat((root_ + "/a.txt").c_str(), &st), 0);
  const FileIdentity elsewhere{st.st_dev, st.st_ino};

  EXPECT_EQ(tree_holds_file(data_dir(), target), TreeSearch::kFound);
  EXPECT_EQ(tree_holds_file(data_dir(), upload), TreeSearch::kAbsent);
  EXPECT_EQ(tree_holds_file(data_dir(), elsewhere), TreeSearch::kAbsent);
  // token, deep, uploads, er, target: five entries in all.
  EXPECT_EQ(tree_holds_file(data_dir(), elsewhere, 5), TreeSearch::kAbsent);
  EXPECT_EQ(tree_holds_file(data_dir(), elsewhere, 4), TreeSearch::kBudgetSpent);
  // A link to a folder is not entered.
  link(root_, data_dir() + "/linked");
  EXPECT_EQ(tree_holds_file(data_dir(), elsewhere), TreeSearch::kAbsent);
  // Nor is a link to the file the file, nor a FIFO anything but itself.
  link(root_ + "/a.txt", data_dir() + "/linked-file");
  ASSERT_EQ(::mkfifo((data_dir() + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(tree_holds_file(data_dir(), elsewhere), TreeSearch::kAbsent);
  EXPECT_EQ(tree_holds_file(data_dir(), target), TreeSearch::kFound);
  EXPECT_EQ(tree_holds_file(home_.path() + "/none", target), TreeSearch::kAbsent);
}

TEST_F(PathGuard, EntriesNameTheirFinalComponentUnresolved) {
  link("/etc/passwd", root_ + "/out");
  for (const char* rel : {"", "/", "x/..", "x/.", "..", "."}) {
    auto r = resolve_entry_in_root(root_, rel);
    EXPECT_FALSE(r) << "'" << rel << "' gave " << r->path();
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::kDenied) << rel;
    }
  }
  struct Case {
    const char* rel;
    std::string parent, name;
  } cases[] = {
      {"out", root_, "out"},
      {"/sub/a.txt", root_ + "/sub", "a.txt"},
      {"sub//gone/", root_ + "/sub", "gone"},
      {"a.txt", root_, "a.txt"},
  };
  for (const auto& c : cases) {
    auto r = resolve_entry_in_root(root_, c.rel);
    ASSERT_TRUE(r) << c.rel;
    EXPECT_EQ(r->parent.path, c.parent) << c.rel;
    EXPECT_EQ(r->name, c.name) << c.rel;
    EXPECT_EQ(r->path(), c.parent + "/" + c.name);
  }
  // The parent goes through the guard.
  auto outside = resolve_entry_in_root(root_, "../app2/x");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, Kind::kDenied);
}

TEST_F(PathGuard, OpenResolvedRefusesAFileSwappedAfterTheCheck) {
  test::put_file(home_.path() + "/outside.txt", "outside");
  auto read_all = [](int fd) {
    char buf[64];
    auto n = ::read(fd, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  // Unchanged: opened.
  auto checked = resolve_in_root(root_, "a.txt");
  ASSERT_TRUE(checked);
  auto fd = open_resolved(*checked, O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_all(fd->get()), "hello");

  // Replaced by a link to a file outside.
  ASSERT_EQ(::unlink((root_ + "/a.txt").c_str()), 0);
  link(home_.path() + "/outside.txt", root_ + "/a.txt");
  auto swapped = open_resolved(*checked, O_RDONLY);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind, Kind::kNotFound);

  // Replaced by another file (another inode).
  ASSERT_EQ(::unlink((root_ + "/a.txt").c_str()), 0);
  test::put_file(root_ + "/a.txt", "hello");
  auto other = open_resolved(*checked, O_RDONLY);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::kNotFound);

  // A folder on the way swapped for a link.
  auto deep = resolve_in_root(root_, "sub");
  test::put_file(root_ + "/sub/f", "f");
  auto inner = resolve_in_root(root_, "sub/f");
  ASSERT_TRUE(deep && inner);
  EXPECT_TRUE(open_resolved_parent(*inner));
  fs::rename(root_ + "/sub", root_ + "/sub-moved");
  link(root_ + "/sub-moved", root_ + "/sub");
  EXPECT_FALSE(open_resolved(*inner, O_RDONLY));
  EXPECT_FALSE(open_resolved(*deep, O_RDONLY | O_DIRECTORY));
  EXPECT_FALSE(open_resolved_parent(*inner));
  // ... or for another folder of that name.
  fs::remove(root_ + "/sub");
  fs::create_directories(root_ + "/sub");
  test::put_file(root_ + "/sub/f", "f");
  EXPECT_FALSE(open_resolved_parent(*inner));

  // Nothing examined, nothing opened.
  auto missing = resolve_in_root(root_, "missing.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(open_resolved(*missing, O_RDONLY));
}

TEST(PathComponents, AreCutComponentByComponent) {
  EXPECT_EQ(path_components("//a/./b//../c/"),
            (std::vector<std::string_view>{"a", "b", "..", "c"}));
  EXPECT_TRUE(path_components("/").empty());
  struct Case {
    const char* base;
    const char* path;
    std::optional<std::string> below;
  } cases[] = {
      {"/home/u/app", "/home/u/app", ""},
      {"/home/u/app/", "/home/u/app//sub/./x", "sub/x"},
      {"/home/u/app", "/home/u/app2", std::nullopt},
      {"/home/u/app", "/home/u", std::nullopt},
      {"/", "/etc", "etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_below(c.base, c.path), c.below) << c.base << " " << c.path;
}

}  // namespace
}  // namespace quarlo
