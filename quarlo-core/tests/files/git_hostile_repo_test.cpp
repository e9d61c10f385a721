// Repositories a phone only browses may belong to anyone: their
// configuration and attributes name programs (an fsmonitor, hooks, clean,
// smudge and process filters, an external diff, a textconv driver) and their
// `.git` or core.worktree may lead out of the session's folder. Every read
// route, called by a device with the view role, must run none of those
// programs and answer nothing from outside; a commit through the write route
// still runs the repository's own pre-commit hook, as the person's commit
// would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "support/files_harness.h"
#include "support/git_fixture.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using json::Json;

class GitHostileRepo : public test::FilesHarness {
 protected:
  GitHostileRepo() {
    sentinels_ = make_folder("sentinels");
    sessions_ = fs::canonical(make_folder("sessions")).string();
    outside_ = fs::canonical(make_folder("outside")).string();
  }

  // A program that leaves the file `<name>` among the sentinels, then
  // passes its input on (so that a filter it stands for still works).
  std::string tripwire(const std::string& name) {
    const std::string path = sentinels_ + "/../bin-" + name;
    test::put_file(path, "#!/bin/sh\ntouch '" + sentinels_ + "/" + name + "'\ncat\n");
    ::chmod(path.c_str(), 0755);
    return fs::canonical(path).string();
  }
  std::vector<std::string> tripped() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sentinels_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A repository that names a program wherever git lets it, with a
  // committed file, a change to it and an untracked file.
  std::string hostile_repository(const std::string& name) {
    const std::string repo = sessions_ + "/" + name;
    test::git_init(repo);
    test::put_file(repo + "/a.txt", "one\n");
    test::put_file(repo + "/.gitattributes", "* filter=evil diff=evil\n");
    test::git_commit_all(repo, "first");
    test::git(repo, {"config", "core.fsmonitor", tripwire("fsmonitor")});
    test::git(repo, {"config", "filter.evil.clean", tripwire("clean")});
    test::git(repo, {"config", "filter.evil.smudge", tripwire("smudge")});
    test::git(repo, {"config", "filter.evil.process", tripwire("process")});
    test::git(repo, {"config", "filter.evil.required", "true"});
    test::git(repo, {"config", "diff.external", tripwire("diff-external")});
    test::git(repo, {"config", "diff.evil.textconv", tripwire("textconv")});
    test::git(repo, {"config", "diff.evil.command", tripwire("diff-driver")});
    for (const char* hook : {"post-index-change", "pre-commit", "post-commit", "post-checkout",
                             "reference-transaction", "pre-auto-gc"}) {
      const std::string path = repo + "/.git/hooks/" + hook;
      fs::copy_file(tripwire(std::string("hook-") + hook), path,
                    fs::copy_options::overwrite_existing);
      ::chmod(path.c_str(), 0755);
    }
    // A change of the same size and an older time: git must read the file
    // again to see it, which is where a clean filter would run.
    test::put_file(repo + "/a.txt", "two\n");
    fs::last_write_time(repo + "/a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    test::put_file(repo + "/new.txt", "fresh\n");
    return repo;
  }

  std::vector<std::string> read_routes(const std::string& session) {
    return {"/git/info?session=" + session,
            "/fs/changes?session=" + session,
            "/fs/diff?session=" + session + "&path=a.txt",
            "/fs/diff?session=" + session + "&path=new.txt",
            "/fs/diff?session=" + session + "&path=secret.txt"};
  }

  std::string sentinels_, sessions_, outside_;
  test::GitEnv git_env_;
};

TEST_F(GitHostileRepo, ReadRoutesRunNothingTheRepositoryNamesAndReadNothingOutside) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the session's folder
  };
  // Another repository outside the session folders, whose committed secret
  // a `.git` leading there would show.
  const std::string elsewhere = outside_ + "/elsewhere";
  test::git_init(elsewhere);
  test::put_file(elsewhere + "/secret.txt", "OUTSIDE SECRET committed\n");
  test::put_file(elsewhere + "/only-outside.txt", "x\n");
  test::git_commit_all(elsewhere, "secret");
  test::put_file(elsewhere + "/secret.txt", "OUTSIDE SECRET changed\n");

  const std::vector<Case> cases = {
      {"configured", [&] { return hostile_repository("configured"); }},
      {"worktree outside",
       [&] {
         const std::string repo = hostile_repository("worktree");
         test::put_file(repo + "/secret.txt", "inside\n");
         test::git(repo, {"config", "core.worktree", elsewhere});
         return repo;
       }},
      {"gitdir outside",
       [&] {
         const std::string folder = sessions_ + "/linked";
         fs::create_directories(folder);
         test::put_file(folder + "/.git", "gitdir: " + elsewhere + "/.git\n");
         test::put_file(folder + "/a.txt", "local\n");
         return folder;
       }},
      {"git link outside",
       [&] {
         const std::string folder = sessions_ + "/symlinked";
         fs::create_directories(folder);
         fs::create_directory_symlink(elsewhere + "/.git", folder + "/.git");
         return folder;
       }},
  };
  // The phone may reach the session folders only.
  test::ScopedEnv roots("QUARLO_ALLOWED_ROOTS", sessions_);
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = "s" + std::to_string(n++);
    start_session(session, {c.make()});
    for (const auto& target : read_routes(session)) {
      auto r = phone(test::kViewPhone, "GET", target);
      EXPECT_EQ(r.status, 200u) << c.name << " " << target << ": " << r.body;
      EXPECT_EQ(r.body.find("OUTSIDE SECRET"), std::string::npos) << c.name << " " << target;
      EXPECT_EQ(r.body.find("only-outside"), std::string::npos) << c.name << " " << target;
    }
    EXPECT_EQ(tripped(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(GitHostileRepo, TheRepositoryStillReadsWithoutItsPrograms) {
  const std::string repo = hostile_repository("r");
  start_session("r", {repo});
  auto info = body_of(phone(test::kViewPhone, "GET", "/git/info?session=r"));
  EXPECT_EQ(info["git"], true) << info;
  EXPECT_EQ(info["unstaged"], 1) << info;
  EXPECT_EQ(info["untracked"], 1) << info;
  auto diff = body_of(phone(test::kViewPhone, "GET", "/fs/diff?session=r&path=a.txt"));
  EXPECT_NE(diff["diff"].get<std::string>().find("+two"), std::string::npos) << diff;
  EXPECT_EQ(diff["untracked"], false);
  auto fresh = body_of(phone(test::kViewPhone, "GET", "/fs/diff?session=r&path=new.txt"));
  EXPECT_NE(fresh["diff"].get<std::string>().find("+fresh"), std::string::npos) << fresh;
  EXPECT_EQ(fresh["untracked"], true);
  auto changes = body_of(phone(test::kViewPhone, "GET", "/fs/changes?session=r"));
  EXPECT_EQ(changes["changes"].size(), 2u) << changes;
  EXPECT_EQ(tripped(), std::vector<std::string>{});
}

TEST_F(GitHostileRepo, ACommitStillRunsTheRepositorysOwnHooks) {
  const std::string repo = hostile_repository("c");
  // A process filter that cannot speak git's protocol would fail the commit
  // itself; the clean filter stays and runs, as for the person's commit.
  test::git(repo, {"config", "--unset", "filter.evil.process"});
  start_session("c", {repo});
  auto r = phone(test::kFullPhone, "POST", "/git/commit", Json{{"session", "c"}, {"message", "mine"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto ran = tripped();
  EXPECT_NE(std::find(ran.begin(), ran.end(), "hook-pre-commit"), ran.end()) << ::testing::PrintToString(ran);
}

// A `.git` that leads outside is refused only against the caller's folders:
// with none set, a linked work tree's main repository may lie anywhere.
TEST_F(GitHostileRepo, ALinkedWorkTreeOutsideTheSessionFolderReadsWithoutAllowedFolders) {
  const std::string main_repo = outside_ + "/main";
  test::git_init(main_repo);
  test::put_file(main_repo + "/a.txt", "a\n");
  test::git_commit_all(main_repo, "first");
  const std::string side = sessions_ + "/side";
  test::git(main_repo, {"worktree", "add", "-q", "-b", "side", side});
  start_session("w", {side});
  EXPECT_EQ(body_of(phone(test::kViewPhone, "GET", "/git/info?session=w"))["branch"], "side");
  {
    test::ScopedEnv roots("QUARLO_ALLOWED_ROOTS", sessions_);
    EXPECT_EQ(body_of(phone(test::kViewPhone, "GET", "/git/info?session=w"))["git"], false);
  }
}

}  // namespace
}  // namespace quarlo
