// Folder arguments: lexical resolution and comparisons on disk.
#include "app/folder_args.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace quarlo::cli {
namespace {

TEST(FolderArgs, ResolvedAgainstTheCurrentFolderWithoutTouchingTheDisk) {
  struct Case {
    std::string typed;
    std::string want;  // or the error
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"./docs", "/home/u/app/docs"},
      {"docs/", "/home/u/app/docs"},
      {" ../lib ", "/home/u/lib"},
      {"~/code/", "~/code"},
      {"~//", "~"},
      {"~", "~"},
      {"~/a/../b", "~/a/../b"},  // the daemon expands and resolves it
      {"/a/./b/../c/", "/a/c"},
      {"../../../..", "/"},
      {"/", "/"},
      {"//x//y/", "/x/y"},
      {"~user", "/home/u/app/~user"},
      {"  ", "Type a folder.", false},
      {"", "Type a folder.", false},
      {"a,b", "A folder name can't contain a comma or a line break.", false},
      {"x\ny", "A folder name can't contain a comma or a line break.", false},
      {"x\ry", "A folder name can't contain a comma or a line break.", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_folder_arg(c.typed, "/home/u/app");
    if (c.ok) {
      ASSERT_TRUE(r) << c.typed << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.typed;
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error(), c.want) << c.typed;
    }
  }
}

TEST(FolderArgs, ComparedAsTheFoldersTheyName) {
  test::TempDir home;
  std::filesystem::create_directories(home.file("code/app"));
  std::filesystem::create_directory_symlink(home.file("code"), home.file("link"));
  const std::string canonical = std::filesystem::canonical(home.file("code")).string();
  EXPECT_EQ(expand_and_canonicalize("~/code", home.path()), canonical);
  EXPECT_EQ(expand_and_canonicalize("~/link", home.path() + "/"), canonical);
  EXPECT_EQ(expand_and_canonicalize("~/gone", home.path()), home.path() + "/gone");
  EXPECT_EQ(expand_and_canonicalize("/no/such", home.path()), "/no/such");
  EXPECT_TRUE(same_folder("~/code/", canonical, home.path()));
  EXPECT_TRUE(same_folder(" ~/link ", "~/code", home.path()));
  EXPECT_FALSE(same_folder("~/code", "~/code/app", home.path()));
  EXPECT_TRUE(folder_exists("~/code/app", home.path()));
  EXPECT_FALSE(folder_exists("~/code/nope", home.path()));
  test::put_file(home.file("file"), "x");
  EXPECT_FALSE(folder_exists(home.file("file"), home.path()));
}

}  // namespace
}  // namespace quarlo::cli
