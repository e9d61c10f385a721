// The git module: its text readers by tables, and every operation against
// real repositories made by Debian's git, with a recording stand-in where
// the exact command lines matter.
#include "files/git.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/fd.h"
#include "lib/files.h"
#include "lib/utf8.h"
#include "support/git_fixture.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using Kind = GitError::Kind;
using V = std::vector<std::string>;

GitInfo summary(std::string_view text) {
  GitInfo info;
  read_status_summary(text, info);
  return info;
}

TEST(GitStatusSummary, ReadsTheBranchLine) {
  struct Case {
    std::string text;
    std::optional<std::string> branch;
    std::uint64_t ahead, behind;
  } cases[] = {
      {"## No commits yet on main\n", "main", 0, 0},
      {"## main...origin/main [ahead 2, behind 3]\n", "main", 2, 3},
      {"## main...origin/main [behind 7]\n", "main", 0, 7},
      {"## main...origin/main [gone]\n", "main", 0, 0},
      {"## HEAD (no branch)\n", "HEAD", 0, 0},
      {"## fix.2...origin/fix.2\n", "fix.2", 0, 0},
      {"## release-1.2\n", "release-1.2", 0, 0},
      {"## main...origin/main [ahead 99999999999999999999]\n", "main", 0, 0},
      {"## main...origin/main [ahead 18446744073709551615]\n", "main", UINT64_MAX, 0},
      {"## a...b [ahead 1]\n## c\n", "c", 0, 0},  // a later line replaces an earlier one
      {"## main\r\n", "main", 0, 0},
      {"## last-without-lf", "last-without-lf", 0, 0},
      {"M  a\n", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto info = summary(c.text);
    EXPECT_EQ(info.branch, c.branch) << c.text;
    EXPECT_EQ(info.ahead, c.ahead) << c.text;
    EXPECT_EQ(info.behind, c.behind) << c.text;
  }
}

TEST(GitStatusSummary, CountsTheLetters) {
  struct Case {
    std::string text;
    std::uint64_t staged, unstaged, untracked;
  } cases[] = {
      {"MM a\n", 1, 1, 0}, {" M b\n", 0, 1, 0},  {"?? c\n", 0, 0, 1},   {"A\n", 1, 0, 0},
      {" \n", 0, 0, 0},    {"\n\n\n", 0, 0, 0},  {"D  d\nR  e -> f\n?? g\n M h", 2, 1, 1},
      {"!! ignored\n", 1, 1, 0},
  };
  for (const auto& c : cases) {
    auto info = summary(c.text);
    EXPECT_EQ(info.staged, c.staged) << c.text;
    EXPECT_EQ(info.unstaged, c.unstaged) << c.text;
    EXPECT_EQ(info.untracked, c.untracked) << c.text;
  }
}

TEST(GitChangeLine, YieldsTheStatusAndThePathAsItIs) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string line;
    std::optional<P> want;
  } cases[] = {
      {" M a.txt", P{" M", "a.txt"}},
      {"?? new/", P{"??", "new/"}},
      {"R  old.txt -> new name.txt", P{"R ", "new name.txt"}},
      {"R  \"old\" -> \"new name.txt\"", P{"R ", "new name.txt"}},
      {"?? \"\\303\\251.txt\"", P{"??", "\xC3\xA9.txt"}},
      {"?? \"a\\\"b.txt\"", P{"??", "a\"b.txt"}},
      {"?? \"tab\\there\\nline\\\\x\"", P{"??", "tab\there\nline\\x"}},
      {"?? \"bell\\a\\b\\v\\f\\r\"", P{"??", "bell\a\b\v\f\r"}},
      {"?? unquoted\"", P{"??", "unquoted"}},
      {"?? \"", P{"??", ""}},
      {" M", std::nullopt},
      {"?? ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_change_line(c.line), c.want) << c.line;
}

TEST(GitErrorText, NamesEachKind) {
  EXPECT_EQ(git_error_text(GitError::not_a_repo()), "not a git repository");
  EXPECT_EQ(git_error_text(GitError::rejected("no files to discard")), "no files to discard");
  EXPECT_EQ(git_error_text(GitError::failed("fatal: x")), "fatal: x");
}

class Git : public testing::Test {
 protected:
  Git() {
    repo_ = fs::canonical(home_.path()).string() + "/repo";
    test::git_init(repo_);
  }
  std::string at(const std::string& rel) const { return repo_ + "/" + rel; }
  void put(const std::string& rel, std::string_view text) const { test::put_file(at(rel), text, 0644); }

  test::TempHome home_;
  test::GitEnv git_env_;
  std::string repo_;
};

TEST_F(Git, TheSummaryOfRepositoriesAndOfPlacesOutsideThem) {
  test::TempDir outside;
  EXPECT_EQ(json::encode(git_info(outside.path())),
            R"({"git":false,"staged":0,"unstaged":0,"untracked":0,"ahead":0,"behind":0,"hasRemote":false})");
  auto fresh = git_info(repo_);
  EXPECT_TRUE(fresh.git);
  EXPECT_EQ(fresh.branch, "main");
  // A remote setting without a remote's name names no remote.
  test::git(repo_, {"config", "remote.pushDefault", "origin"});
  EXPECT_FALSE(git_info(repo_).hasRemote);
  put("sub/a.txt", "a");
  test::git_commit_all(repo_, "first");
  put("sub/a.txt", "changed");
  put("b.txt", "new");
  test::git(repo_, {"add", "b.txt"});
  put("c.txt", "untracked");
  EXPECT_EQ(json::encode(git_info(at("sub/a.txt"))),
            R"({"git":true,"branch":"main","staged":1,"unstaged":1,"untracked":1,"ahead":0,"behind":0,"hasRemote":false})");

  // A worktree: its .git is a file.
  test::git(repo_, {"worktree", "add", "-q", "-b", "side", at("../side")});
  auto side = git_info(fs::canonical(home_.path()).string() + "/side");
  EXPECT_TRUE(side.git);
  EXPECT_EQ(side.branch, "side");

  // Without git on the PATH nothing can be read.
  test::ScopedEnv no_git("PATH", home_.path());
  EXPECT_EQ(git_info(repo_), GitInfo{});
}

TEST_F(Git, AheadAndBehindALocalRemote) {
  const std::string base = fs::canonical(home_.path()).string();
  test::git(base, {"init", "-q", "--bare", "-b", "main", base + "/origin.git"});
  put("f", "1");
  test::git_commit_all(repo_, "one");
  test::git(repo_, {"remote", "add", "origin", "file://" + base + "/origin.git"});
  test::git(repo_, {"push", "-q", "-u", "origin", "main"});
  // Two commits from elsewhere, one here.
  test::git(base, {"clone", "-q", "file://" + base + "/origin.git", base + "/other"});
  test::git(base + "/other", {"config", "user.name", "Other"});
  test::git(base + "/other", {"config", "user.email", "other@example.invalid"});
  test::git(base + "/other", {"commit", "-q", "--allow-empty", "-m", "two"});
  test::git(base + "/other", {"commit", "-q", "--allow-empty", "-m", "three"});
  test::git(base + "/other", {"push", "-q"});
  test::git(repo_, {"commit", "-q", "--allow-empty", "-m", "mine"});
  test::git(repo_, {"fetch", "-q"});
  auto info = git_info(repo_);
  EXPECT_EQ(info.ahead, 1u);
  EXPECT_EQ(info.behind, 2u);
  EXPECT_TRUE(info.hasRemote);
  EXPECT_EQ(info.branch, "main");
}

TEST_F(Git, ChangesAreListedUnderTheFolderRelativeToTheBase) {
  put("proj/sub/a.txt", "a");
  put("proj/keep.txt", "k");
  put("other/o.txt", "o");
  put("proj/old name.txt", "renamed");
  test::git_commit_all(repo_, "first");
  put("proj/sub/a.txt", "changed");
  put("other/o.txt", "changed elsewhere");
  put("proj/new/x", "x");
  put("proj/new/y", "y");
  put("proj/\xC3\xA9.txt", "e");
  put("proj/quote\"d.txt", "q");
  test::git(repo_, {"mv", "proj/old name.txt", "proj/new name.txt"});

  const std::string proj = at("proj");
  auto list = list_changes(proj, proj);
  EXPECT_TRUE(list.git);
  std::vector<Change> want = {{"R ", "new name.txt"}, {" M", "sub/a.txt"}, {"??", "new"},
                              {"??", "quote\"d.txt"}, {"??", "\xC3\xA9.txt"}};
  auto sorted = [](std::vector<Change> v) {
    std::sort(v.begin(), v.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
    return v;
  };
  EXPECT_EQ(sorted(list.changes), sorted(want));
  // A subfolder, or a file in it, still lists paths relative to the base.
  EXPECT_EQ(list_changes(proj, at("proj/sub")).changes, (std::vector<Change>{{" M", "sub/a.txt"}}));
  EXPECT_EQ(list_changes(proj, at("proj/sub/a.txt")).changes, (std::vector<Change>{{" M", "sub/a.txt"}}));
  // Changes outside the base are dropped, and the base itself is never one.
  EXPECT_EQ(list_changes(at("proj/sub"), proj).changes, (std::vector<Change>{{" M", "a.txt"}}));
  EXPECT_EQ(list_changes(at("proj/new"), at("proj/new")).changes, std::vector<Change>{});

  test::TempDir outside;
  EXPECT_EQ(list_changes(outside.path(), outside.path()), ChangeList{});
  // A repository whose status fails.
  test::put_file(at(".git/index"), "not an index");
  EXPECT_EQ(list_changes(proj, proj), (ChangeList{true, {}}));
}

TEST_F(Git, ADiffIsAgainstTheLastCommitOrAgainstNothing) {
  put("new.txt", "fresh\n");
  auto no_commit = file_diff(at("new.txt"));
  EXPECT_TRUE(no_commit.git);
  EXPECT_TRUE(no_commit.untracked);
  EXPECT_NE(no_commit.diff.find("+fresh"), std::string::npos) << no_commit.diff;

  test::git_commit_all(repo_, "first");
  put("new.txt", "fresh\nmore\n");
  put("untracked.txt", "u\n");
  auto modified = file_diff(at("new.txt"));
  EXPECT_TRUE(modified.diff.starts_with("diff --git")) << modified.diff;
  EXPECT_NE(modified.diff.find("+more"), std::string::npos);
  EXPECT_FALSE(modified.untracked);
  auto untracked = file_diff(at("untracked.txt"));
  EXPECT_TRUE(untracked.untracked);
  EXPECT_NE(untracked.diff.find("/dev/null"), std::string::npos);
  EXPECT_NE(untracked.diff.find("+u"), std::string::npos);
  test::git_commit_all(repo_, "second");
  auto unchanged = file_diff(at("new.txt"));
  EXPECT_TRUE(unchanged.untracked);
  EXPECT_NE(unchanged.diff.find("+more"), std::string::npos);

  test::TempDir outside;
  test::put_file(outside.file("f"), "x");
  EXPECT_EQ(file_diff(outside.file("f")), FileDiff{});
}

TEST_F(Git, DiscardRestoresCommittedFilesAndRemovesOthers) {
  put("tracked.txt", "committed\n");
  put("sub/in.txt", "in\n");
  put("other.txt", "o\n");
  test::git_commit_all(repo_, "first");
  put("tracked.txt", "changed\n");
  put("new.txt", "new\n");
  test::GitRecorder recorder;

  ASSERT_TRUE(discard_files(repo_, {"tracked.txt"}));
  EXPECT_EQ(test::file_text(at("tracked.txt")), "committed\n");
  EXPECT_EQ(recorder.commands(), (std::vector<V>{{"cat-file", "-e", "HEAD:tracked.txt"},
                                                 {"checkout", "HEAD", "--", "tracked.txt"}}));
  recorder.clear();
  ASSERT_TRUE(discard_files(repo_, {"/new.txt"}));
  EXPECT_FALSE(fs::exists(at("new.txt")));
  EXPECT_EQ(recorder.commands(), (std::vector<V>{{"cat-file", "-e", "HEAD:new.txt"},
                                                 {"rm", "-f", "-q", "--", "new.txt"}}));
  for (const auto& call : recorder.calls()) EXPECT_EQ(call.argv[1], repo_);

  // The first failure ends the work; what came before stays discarded.
  put("tracked.txt", "changed again\n");
  put("other.txt", "changed too\n");
  auto partly = discard_files(repo_, {"tracked.txt", "x/..", "other.txt"});
  EXPECT_EQ(partly.error(), GitError::rejected("x/..: file not found"));
  EXPECT_EQ(test::file_text(at("tracked.txt")), "committed\n");
  EXPECT_EQ(test::file_text(at("other.txt")), "changed too\n");

  EXPECT_EQ(discard_files(repo_, {"sub"}).error(),
            GitError::rejected("sub is a folder \u2014 discard one file at a time"));
  EXPECT_EQ(discard_files(repo_, {}).error(), GitError::rejected("no files to discard"));
  // A link to a folder is a file: git knows nothing of it, it is removed.
  ASSERT_EQ(::symlink(at("sub").c_str(), at("folder-link").c_str()), 0);
  ASSERT_TRUE(discard_files(repo_, {"folder-link"}));
  EXPECT_FALSE(fs::is_symlink(at("folder-link")));
  EXPECT_TRUE(fs::is_directory(at("sub")));

  test::TempDir outside;
  test::put_file(outside.file("f"), "x");
  EXPECT_EQ(discard_files(outside.path(), {"f"}).error(), GitError::not_a_repo());
  for (const auto& call : recorder.calls())
    EXPECT_TRUE(test::in_git_command_table(call.argv)) << call.argv[2];
}

// git starts with nothing of the daemon's: no descriptor (even one opened
// without close-on-exec), no blocked signal, no ignored one.
TEST_F(Git, GitIsStartedWithNothingOfOurs) {
  put("a.txt", "committed\n");
  test::git_commit_all(repo_, "first");
  put("a.txt", "changed\n");
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  struct sigaction ignore {}, old_hup {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);
  test::GitRecorder recorder;
  const auto list = list_changes(repo_, repo_);
  const auto diff = file_diff(at("a.txt"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);

  EXPECT_EQ(list.changes, (std::vector<Change>{{" M", "a.txt"}}));
  EXPECT_TRUE(diff.diff.starts_with("diff --git")) << diff.diff;
  const auto calls = recorder.calls();
  // the configuration and the status for the list, the configuration and
  // the diff for the diff
  EXPECT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.fds, std::vector<int>{}) << call.argv[2];
    EXPECT_EQ(call.blocked, 0u) << call.argv[2];
    EXPECT_EQ(call.ignored & (std::uint64_t{1} << (SIGHUP - 1)), 0u) << call.argv[2];
  }
}

TEST_F(Git, ADiscardWithoutGitDeletesNothing) {
  put("tracked.txt", "committed\n");
  test::git_commit_all(repo_, "first");
  put("tracked.txt", "changed\n");
  test::ScopedEnv no_git("PATH", home_.path());
  EXPECT_EQ(discard_files(repo_, {"tracked.txt"}).error(),
            GitError::failed("No such file or directory"));
  EXPECT_EQ(test::file_text(at("tracked.txt")), "changed\n");
}

TEST_F(Git, NamesThatLookLikeOptionsAreFiles) {
  const V names = {"-rf", "--help", "a b", "line\nfeed"};
  for (const auto& n : names) put(n, "committed\n");
  test::git_commit_all(repo_, "first");
  for (const auto& n : names) put(n, "changed\n");
  test::GitRecorder recorder;
  auto list = list_changes(repo_, repo_);
  std::vector<std::string> listed;
  for (const auto& c : list.changes) listed.push_back(c.path);
  std::sort(listed.begin(), listed.end());
  auto want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  for (const auto& n : names) {
    auto d = file_diff(at(n));
    EXPECT_TRUE(d.diff.starts_with("diff --git")) << n << ": " << d.diff;
    EXPECT_FALSE(d.untracked) << n;
  }
  ASSERT_TRUE(discard_files(repo_, names));
  for (const auto& n : names) EXPECT_EQ(test::file_text(at(n)), "committed\n") << n;
  for (const auto& call : recorder.calls()) {
    EXPECT_TRUE(test::in_git_command_table(call.argv)) << call.argv[2];
    EXPECT_TRUE(call.argv[1].starts_with("/"));
  }
}

TEST_F(Git, PushGoesWithoutAskingAnything) {
  const std::string base = fs::canonical(home_.path()).string();
  put("f", "1");
  test::git_commit_all(repo_, "one");
  test::GitRecorder recorder;
  auto no_remote = git_push(repo_);
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error().kind, Kind::kFailed);
  EXPECT_TRUE(no_remote.error().text.starts_with("fatal: No configured push destination."))
      << no_remote.error().text;
  EXPECT_EQ(no_remote.error().text, std::string(trim_space(no_remote.error().text)));

  test::git(base, {"init", "-q", "--bare", "-b", "main", base + "/origin.git"});
  test::git(repo_, {"remote", "add", "origin", "file://" + base + "/origin.git"});
  test::git(repo_, {"config", "push.autoSetupRemote", "true"});
  recorder.clear();
  auto pushed = git_push(repo_);
  ASSERT_TRUE(pushed) << pushed.error().text;
  auto calls = recorder.calls();
  EXPECT_EQ(test::git(base + "/origin.git", {"log", "--format=%s", "main"}), "one\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (V{"-C", repo_, "push"}));
  EXPECT_EQ(calls[0].env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(calls[0].env["GIT_SSH_COMMAND"], "ssh -oBatchMode=yes");

  test::ScopedEnv no_git("PATH", home_.path());
  EXPECT_EQ(git_push(repo_).error(), GitError::failed("No such file or directory"));
}

TEST_F(Git, FindsTheRepositoryFromAFolderOrAFile) {
  put("a/b/c.txt", "x");
  EXPECT_EQ(find_repo_root(at("a/b/c.txt")), repo_);
  EXPECT_EQ(find_repo_root(at("a/b")), repo_);
  EXPECT_EQ(find_repo_root(repo_), repo_);
  EXPECT_EQ(find_repo_root(at("a/missing.txt")), repo_);
  test::TempDir outside;
  EXPECT_EQ(find_repo_root(outside.path()), std::nullopt);
}

}  // namespace
}  // namespace quarlo
