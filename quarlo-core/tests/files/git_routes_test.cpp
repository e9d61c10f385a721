// The git and change routes through the in-process router, with real
// session hosts and real git (the recording stand-in where the command lines
// matter): replies, commits with and without a file list, pushes, the
// commit's deadline and its audit entry, discards, and every refusal.
#include "files/git_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lib/files.h"
#include "lib/utf8.h"
#include "support/audit_entries.h"
#include "support/files_harness.h"
#include "support/git_fixture.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::kFullPhone;
using V = std::vector<std::string>;

const test::TestPhone kNoGit{"phone-no-git", 61, [](DevicePermissions& p) { p.canGit = false; }};

// Restores the commit deadline a test shortened.
struct ShortDeadline {
  explicit ShortDeadline(std::chrono::milliseconds d) { set_commit_deadline(d); }
  ~ShortDeadline() { set_commit_deadline(kCommitDeadline); }
};

// The change list's text is what dumping it as a value gives, byte for
// byte, whatever its strings hold.
TEST(ChangeListText, IsTheValueDumped) {
  auto as_value = [](const std::string& cwd, const ChangeList& list) {
    Json changes = Json::array();
    for (const auto& c : list.changes) changes.push_back(Json{{"path", c.path}, {"status", c.status}});
    return json::dump(Json{{"changes", std::move(changes)}, {"cwd", cwd}, {"git", list.git}});
  };
  const std::string all_controls = [] {
    std::string s;
    for (char c = 1; c < 0x20; ++c) s.push_back(c);
    return s + "\x7f";
  }();
  const std::vector<std::pair<std::string, ChangeList>> cases = {
      {"", ChangeList{}},
      {"/home/u/p", ChangeList{true, {}}},
      {"/home/u/p", ChangeList{true, {{" M", "a.txt"}}}},
      {"/home/u/p", ChangeList{true, {{"R ", "new name.txt"}, {"??", "new"}, {"MM", "d/e/f"}}}},
      {"/q\"uo\\te", ChangeList{true, {{"??", "quote\"d \\ back\\slash"}, {"A ", "tab\there"}}}},
      {"/p", ChangeList{true, {{"??", all_controls}, {"??", "line\nfeed"}}}},
      {"/\xC3\xA9t\xC3\xA9", ChangeList{true, {{" D", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5"}}}},
      {"/p", ChangeList{true, {{"??", "\xEF\xBF\xBD"}, {"??", "/"}, {"  ", ""}}}},
      // Bytes that are not UTF-8 are mended as the dump mends them.
      {"/bad\xFF/\xC3", ChangeList{true, {{" M", "a"}}}},
      {"/p", ChangeList{true, {{"\xC3 ", "a"}, {" M", "b\xE2\x82"}}}},
      {"/p", ChangeList{false, {{" M", "a"}}}},
  };
  for (const auto& [cwd, list] : cases) EXPECT_EQ(change_list_text(cwd, list), as_value(cwd, list)) << cwd;
  std::vector<Change> many;
  for (int i = 0; i < 600; ++i) many.push_back({i % 2 ? " M" : "??", "d" + std::to_string(i % 7) + "/f" + std::to_string(i)});
  EXPECT_EQ(change_list_text("/r", ChangeList{true, many}), as_value("/r", ChangeList{true, many}));
}

class GitRoutes : public test::FilesHarness {
 protected:
  GitRoutes() : FilesHarness({kNoGit}) {
    repo_ = fs::canonical(make_folder("repo")).string();
    test::git_init(repo_);
  }
  std::string at(const std::string& rel) const { return repo_ + "/" + rel; }
  void put(const std::string& rel, std::string_view text) const { test::put_file(at(rel), text, 0644); }
  HttpResponse commit(Json body, const test::TestPhone& p = kFullPhone) {
    return phone(p, "POST", "/git/commit", std::move(body));
  }
  HttpResponse discard(Json body, const test::TestPhone& p = kFullPhone) {
    return phone(p, "POST", "/git/discard", std::move(body));
  }
  // The last commit's message, without the line ends git adds.
  std::string last_message() {
    std::string m = test::git(repo_, {"log", "-1", "--format=%B"});
    while (m.ends_with('\n')) m.pop_back();
    return m;
  }

  test::GitEnv git_env_;
  std::string repo_;
};

TEST_F(GitRoutes, InfoAnswersTheSummaryOfTheSessionsRepository) {
  const std::string outside = fs::canonical(make_folder("plain")).string();
  start_session("out", {outside});
  EXPECT_EQ(phone(kFullPhone, "GET", "/git/info?session=out").body,
            R"({"git":false,"staged":0,"unstaged":0,"untracked":0,"ahead":0,"behind":0,"hasRemote":false})");

  start_session("t1", {repo_});
  test::git(repo_, {"commit", "-q", "--allow-empty", "-m", "empty"});
  put("sub/a.txt", "a");
  const std::string expected =
      R"({"git":true,"branch":"main","staged":0,"unstaged":0,"untracked":1,"ahead":0,"behind":0,"hasRemote":false})";
  for (const auto* p : {&kFullPhone, &test::kOperatePhone, &test::kViewPhone}) {
    auto r = phone(*p, "GET", "/git/info?session=t1");
    EXPECT_EQ(r.status, 200u) << p->id;
    EXPECT_EQ(r.body, expected) << p->id;
  }
  EXPECT_EQ(phone(kFullPhone, "GET", "/git/info?session=t1&path=sub%2Fa.txt").body, expected);
  EXPECT_EQ(phone(kFullPhone, "GET", "/git/info?session=t1&path=..%2F..").status, 404u);
  test::git(repo_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(body_of(phone(kFullPhone, "GET", "/git/info?session=t1"))["branch"], "HEAD");

  start_session("two", {repo_, outside});
  EXPECT_EQ(phone(kFullPhone, "GET", "/git/info?session=two").body,
            R"({"git":false,"staged":0,"unstaged":0,"untracked":0,"ahead":0,"behind":0,"hasRemote":false})");
}

TEST_F(GitRoutes, ChangesAndDiffsOfTheSessionsFolder) {
  put("sub/a.txt", "a\n");
  put("proj/p.txt", "p\n");
  put("tracked.txt", "t\n");
  test::git_commit_all(repo_, "first");
  put("sub/a.txt", "changed\n");
  put("proj/p.txt", "changed\n");
  put("untracked.txt", "u\n");
  start_session("t1", {repo_});
  auto changes = phone(kFullPhone, "GET", "/fs/changes?session=t1&path=sub");
  EXPECT_EQ(changes.body,
            R"({"changes":[{"path":"sub/a.txt","status":" M"}],"cwd":")" + repo_ + R"(","git":true})");
  // A session folder inside the repository sees only its own changes.
  start_session("proj", {at("proj")});
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/changes?session=proj").body,
            R"({"changes":[{"path":"p.txt","status":" M"}],"cwd":")" + at("proj") + R"(","git":true})");

  auto modified = body_of(phone(kFullPhone, "GET", "/fs/diff?session=t1&path=sub%2Fa.txt"));
  EXPECT_TRUE(modified["diff"].get<std::string>().starts_with("diff --git")) << modified;
  EXPECT_EQ(modified["git"], true);
  EXPECT_EQ(modified["untracked"], false);
  auto untracked = body_of(phone(kFullPhone, "GET", "/fs/diff?session=t1&path=untracked.txt"));
  EXPECT_EQ(untracked["untracked"], true);
  EXPECT_NE(untracked["diff"].get<std::string>().find("+u"), std::string::npos);
  // The view role reads them too.
  EXPECT_EQ(phone(test::kViewPhone, "GET", "/fs/diff?session=t1&path=tracked.txt").status, 200u);

  const std::string outside = fs::canonical(make_folder("plain")).string();
  test::put_file(outside + "/f", "x");
  start_session("out", {outside});
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/diff?session=out&path=f").body,
            R"({"diff":"","git":false,"untracked":false})");
  start_session("two", {repo_, outside});
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/changes?session=two").body,
            R"({"changes":[],"cwd":"","git":false})");
  auto no_path = phone(kFullPhone, "GET", "/fs/diff?session=two");
  EXPECT_EQ(no_path.status, 400u);
  EXPECT_EQ(no_path.body, R"({"error":"path required"})");
}

TEST_F(GitRoutes, ACommitIsMadeTrimmedAndAuditedAsSent) {
  start_session("t1", {repo_});
  put("a.txt", "a\n");
  auto r = commit(Json{{"session", "t1"}, {"message", "  first line\nmore  "}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json body = body_of(r);
  const std::string hash = test::git(repo_, {"rev-parse", "--short", "HEAD"});
  EXPECT_EQ(r.body, R"({"hash":")" + std::string(trim_space(hash)) + R"(","push":false,"pushError":null})");
  EXPECT_EQ(last_message(), "first line\nmore");
  auto audits = test::audit_entries_of(AuditKind::kGitCommit);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].detail, (Json{{"message", "first line"}, {"push", false}, {"truncated", true}}));
  EXPECT_EQ(audits[0].actor, kFullPhone.id);
  EXPECT_EQ(audits[0].role, "full");
  EXPECT_EQ(audits[0].session, "t1");

  // Hostile messages and names are text and files.
  put("-rf", "r\n");
  put("--help", "h\n");
  ASSERT_EQ(commit(Json{{"session", "t1"}, {"message", "--amend"}, {"files", V{"-rf", "--help"}}}).status,
            200u);
  EXPECT_EQ(last_message(), "--amend");
  EXPECT_EQ(test::git(repo_, {"log", "-1", "--format=", "--name-only"}), "--help\n-rf\n");
}

TEST_F(GitRoutes, WithoutAListEverythingUnderTheFolderIsStagedWithOneOnlyThatOne) {
  put("sub/changed.txt", "c\n");
  put("sub/deleted.txt", "d\n");
  put("sub/a.txt", "a\n");
  put("elsewhere.txt", "e\n");
  test::git_commit_all(repo_, "first");
  start_session("t1", {repo_});
  put("sub/changed.txt", "changed\n");
  fs::remove(at("sub/deleted.txt"));
  put("sub/added.txt", "new\n");
  put("elsewhere.txt", "staged before\n");
  test::git(repo_, {"add", "elsewhere.txt"});
  put("other.txt", "not staged\n");
  ASSERT_EQ(commit(Json{{"session", "t1"}, {"path", "sub"}, {"message", "all of sub"}}).status, 200u);
  const std::string committed = test::git(repo_, {"log", "-1", "--format=", "--name-only"});
  EXPECT_EQ(committed, "elsewhere.txt\nsub/added.txt\nsub/changed.txt\nsub/deleted.txt\n");
  EXPECT_EQ(test::git(repo_, {"status", "--porcelain"}), "?? other.txt\n");

  // With a list only those paths, while other staged changes stay staged.
  put("sub/a.txt", "changed\n");
  put("elsewhere.txt", "staged again\n");
  test::git(repo_, {"add", "elsewhere.txt"});
  test::GitRecorder recorder;
  ASSERT_EQ(commit(Json{{"session", "t1"}, {"message", "one"}, {"files", V{"sub/a.txt"}}}).status, 200u);
  const auto calls = recorder.calls();  // before this test's own git commands
  EXPECT_EQ(test::git(repo_, {"log", "-1", "--format=", "--name-only"}), "sub/a.txt\n");
  EXPECT_EQ(test::git(repo_, {"status", "--porcelain"}), "M  elsewhere.txt\n?? other.txt\n");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, (V{"-C", repo_, "add", "--", at("sub/a.txt")}));
  EXPECT_EQ(calls[1].argv, (V{"-C", repo_, "commit", "-m", "one", "--", at("sub/a.txt")}));
  EXPECT_EQ(calls[2].argv, (V{"-C", repo_, "rev-parse", "--short", "HEAD"}));
  for (const auto& call : calls) EXPECT_TRUE(test::in_git_command_table(call.argv));
}

TEST_F(GitRoutes, CommitsAreRefusedWithTheirReasons) {
  put("a.txt", "a\n");
  test::git_commit_all(repo_, "first");
  put("a.txt", "changed\n");
  start_session("t1", {repo_});
  struct Case {
    Json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"session", "t1"}, {"message", " \n "}}, 400, "commit message required"},
      {{{"session", "t1"}, {"message", "m"}, {"files", V{}}}, 400, "no files selected to commit"},
      {{{"session", "t1"}, {"message", "m"}, {"files", V{"../../etc/passwd"}}},
       400,
       "../../etc/passwd: file not found"},
      {{{"session", "t1"}, {"message", "m"}, {"path", "../.."}}, 404, "not found"},
  };
  test::GitRecorder recorder;
  for (const auto& c : cases) {
    auto r = commit(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // The guard's refusal comes before any git command.
  EXPECT_TRUE(recorder.calls().empty());

  const std::string outside = fs::canonical(make_folder("plain")).string();
  start_session("out", {outside});
  EXPECT_EQ(error_of(commit(Json{{"session", "out"}, {"message", "m"}})), "not a git repository");

  test::put_file(at(".git/HEAD"), "garbage\n");
  testing::internal::CaptureStderr();
  auto broken = commit(Json{{"session", "t1"}, {"message", "m"}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(error_of(broken), "Git could not finish this on your computer.");
  EXPECT_TRUE(err.starts_with("git: ")) << err;
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kGitCommit).empty());
}

TEST_F(GitRoutes, APushFailureStillAnswersTheMadeCommit) {
  const std::string base = fs::canonical(home()).string();
  start_session("t1", {repo_});
  put("a.txt", "a\n");
  // No remote at all.
  testing::internal::CaptureStderr();
  auto no_remote = commit(Json{{"session", "t1"}, {"message", "one"}, {"push", true}});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(no_remote.status, 200u) << no_remote.body;
  EXPECT_EQ(body_of(no_remote)["push"], false);
  EXPECT_EQ(body_of(no_remote)["pushError"], "The changes were saved but could not be pushed.");
  EXPECT_TRUE(err.starts_with("git: push failed: ")) << err;
  EXPECT_EQ(test::audit_entries_of(AuditKind::kGitCommit).back().detail,
            (Json{{"message", "one"}, {"push", false}}));

  // A remote whose address holds a password: never logged, also when git's
  // own text names it (as older versions of git do).
  test::git(repo_, {"remote", "add", "origin", "https://user:s3cret@127.0.0.1:9/x.git"});
  test::git(repo_, {"config", "push.autoSetupRemote", "true"});
  put("b.txt", "b\n");
  testing::internal::CaptureStderr();
  auto refused = commit(Json{{"session", "t1"}, {"message", "two"}, {"push", true}});
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(body_of(refused)["push"], false);
  EXPECT_TRUE(err.starts_with("git: push failed: ")) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  {
    test::GitRecorder recorder;
    test::ScopedEnv failing("GITWRAP_FAIL", "push");
    test::ScopedEnv text("GITWRAP_FAIL_TEXT",
                         "fatal: unable to access 'https://user:s3cret@127.0.0.1:9/x.git/': refused");
    put("b2.txt", "b\n");
    testing::internal::CaptureStderr();
    auto named = commit(Json{{"session", "t1"}, {"message", "two more"}, {"push", true}});
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(body_of(named)["pushError"], "The changes were saved but could not be pushed.");
    EXPECT_EQ(err, "git: push failed: fatal: unable to access 'https://***@127.0.0.1:9/x.git/': refused\n");
  }

  // A remote that takes it.
  test::git(base, {"init", "-q", "--bare", "-b", "main", base + "/origin.git"});
  test::git(repo_, {"remote", "set-url", "origin", "file://" + base + "/origin.git"});
  put("c.txt", "c\n");
  auto pushed = commit(Json{{"session", "t1"}, {"message", "three"}, {"push", true}});
  EXPECT_EQ(body_of(pushed)["push"], true);
  EXPECT_EQ(body_of(pushed)["pushError"], nullptr);
  EXPECT_EQ(test::git(base + "/origin.git", {"log", "-1", "--format=%s", "main"}), "three\n");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kGitCommit).back().detail,
            (Json{{"message", "three"}, {"push", true}}));
}

TEST_F(GitRoutes, ACommitThatOutlivesItsDeadlineIsStillMadeAndAuditedOnce) {
  start_session("t1", {repo_});
  put("a.txt", "a\n");
  test::GitRecorder recorder;
  {
    ShortDeadline short_deadline(std::chrono::seconds(1));
    test::ScopedEnv slow("GITWRAP_SLEEP", "commit:3");
    auto r = commit(Json{{"session", "t1"}, {"message", "slow"}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"the commit took too long"})");
    EXPECT_TRUE(test::wait_until([&] { return test::audit_entries_of(AuditKind::kGitCommit).size() == 1; },
                                 std::chrono::seconds(30)));
  }
  EXPECT_EQ(last_message(), "slow");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kGitCommit).size(), 1u);

  // The hash cannot be read: the answer is git's failure, yet the commit
  // stands and is audited.
  put("b.txt", "b\n");
  test::ScopedEnv failing("GITWRAP_FAIL", "rev-parse");
  testing::internal::CaptureStderr();
  auto r = commit(Json{{"session", "t1"}, {"message", "no hash"}});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.body, R"({"error":"Git could not finish this on your computer."})");
  EXPECT_EQ(last_message(), "no hash");
  auto audits = test::audit_entries_of(AuditKind::kGitCommit);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1].detail, (Json{{"message", "no hash"}, {"push", false}}));
}

TEST_F(GitRoutes, DiscardsThrowChangesAwayAndAreAudited) {
  put("sub/a.txt", "a\n");
  put("a.txt", "top\n");
  put("b.txt", "b\n");
  test::git_commit_all(repo_, "first");
  start_session("t1", {repo_});
  put("sub/a.txt", "changed\n");
  put("a.txt", "changed\n");
  auto r = discard(Json{{"session", "t1"}, {"files", V{"sub/a.txt"}}});
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(test::file_text(at("sub/a.txt")), "a\n");
  ASSERT_EQ(discard(Json{{"session", "t1"}, {"files", V{}}, {"path", "a.txt"}}).status, 200u);
  EXPECT_EQ(test::file_text(at("a.txt")), "top\n");
  auto audits = test::audit_entries_of(AuditKind::kGitDiscard);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].detail, (Json{{"files", V{"sub/a.txt"}}, {"path", ""}}));
  EXPECT_EQ(audits[1].detail, (Json{{"files", V{"a.txt"}}, {"path", "a.txt"}}));
  EXPECT_EQ(audits[0].actor, kFullPhone.id);
  EXPECT_EQ(audits[0].role, "full");

  EXPECT_EQ(error_of(discard(Json{{"session", "t1"}})), "no files to discard");
  EXPECT_EQ(error_of(discard(Json{{"session", "t1"}, {"files", V{"sub"}}})),
            "sub is a folder \u2014 discard one file at a time");
  put("a.txt", "again\n");
  put("b.txt", "again\n");
  auto partly = discard(Json{{"session", "t1"}, {"files", V{"a.txt", "x/..", "b.txt"}}});
  EXPECT_EQ(error_of(partly), "x/..: file not found");
  EXPECT_EQ(test::file_text(at("a.txt")), "top\n");
  EXPECT_EQ(test::file_text(at("b.txt")), "again\n");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kGitDiscard).size(), 2u);

  // Names that look like options are files.
  put("-rf", "r\n");
  put("--help", "h\n");
  test::git_commit_all(repo_, "odd names");
  put("-rf", "changed\n");
  put("--help", "changed\n");
  ASSERT_EQ(discard(Json{{"session", "t1"}, {"files", V{"-rf", "--help"}}}).status, 200u);
  EXPECT_EQ(test::file_text(at("-rf")), "r\n");
  EXPECT_EQ(test::file_text(at("--help")), "h\n");
}

TEST_F(GitRoutes, PermissionsOfTheFiveRoutes) {
  start_session("t1", {repo_});
  for (const auto* route : {"/git/commit", "/git/discard"}) {
    auto r = phone(test::kOperatePhone, "POST", route, Json{{"session", "t1"}, {"message", "m"}});
    EXPECT_EQ(r.status, 403u) << route;
    EXPECT_EQ(error_of(r), "role: git changes not permitted") << route;
    EXPECT_EQ(error_of(phone(kNoGit, "POST", route, Json{{"session", "t1"}, {"message", "m"}})),
              "role: git changes not permitted")
        << route;
  }
  for (auto [method, target] : {std::pair{"GET", "/git/info?session=t1"},
                                {"GET", "/fs/changes?session=t1"},
                                {"GET", "/fs/diff?session=t1&path=a"},
                                {"POST", "/git/commit"},
                                {"POST", "/git/discard"}}) {
    auto r = std::string(method) == "POST"
                 ? phone(test::kNoBrowsePhone, method, target, Json{{"session", "t1"}})
                 : phone(test::kNoBrowsePhone, method, target);
    EXPECT_EQ(r.status, 403u) << target;
    EXPECT_EQ(error_of(r), "role: file browsing not permitted") << target;
  }
  // A two-folder session without a path: the POSTs need one.
  const std::string outside = fs::canonical(make_folder("plain")).string();
  start_session("two", {repo_, outside});
  EXPECT_EQ(error_of(commit(Json{{"session", "two"}, {"message", "m"}})), "path required");
  EXPECT_EQ(error_of(discard(Json{{"session", "two"}, {"files", V{"a"}}})), "path required");
}

// Diffs and change lists are built two at a time across the daemon, each
// holding its turn until its reply is gone; the rest wait in line, and past
// the line's length the busy refusal comes at once.
TEST_F(GitRoutes, DiffsAndChangeListsTakeTurns) {
  put("a.txt", "a\n");
  test::git_commit_all(repo_, "first");
  put("a.txt", "changed\n");
  start_session("t1", {repo_});
  const std::string diff = "/fs/diff?session=t1&path=a.txt";
  auto first = phone(test::kViewPhone, "GET", diff);
  auto second = phone(test::kViewPhone, "GET", "/fs/changes?session=t1");
  ASSERT_EQ(first.status, 200u);
  ASSERT_EQ(second.status, 200u);
  auto& permits = state_->git_listing_permits;
  EXPECT_EQ(permits.available(), 0u);

  // Each drops its reply at once, handing its turn on.
  std::vector<unsigned> later(AppState::kGitListingWaiting, 0);
  std::vector<std::jthread> waiting;
  // The replies hold the turns the waiting ones need.
  test::OnExit drop_replies([&] {
    first = HttpResponse();
    second = HttpResponse();
  });
  for (std::size_t i = 0; i < later.size(); ++i) {
    waiting.emplace_back([&, i] { later[i] = phone(test::kViewPhone, "GET", diff).status; });
    ASSERT_TRUE(test::wait_until([&] { return permits.waiting() == i + 1; }));
  }
  auto refused = phone(test::kViewPhone, "GET", diff);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"slow down"})");

  // A reply sent (here: dropped) lets the next in line build its own.
  drop_replies.now();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(later, std::vector<unsigned>(AppState::kGitListingWaiting, 200u));
  EXPECT_EQ(permits.available(), AppState::kGitListingPermits);
}

TEST(HideUrlCredentials, ReplacesUserInformationOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"fatal: unable to access 'https://user:s3cret@127.0.0.1:9/x.git/': refused",
       "fatal: unable to access 'https://***@127.0.0.1:9/x.git/': refused"},
      {"https://token@github.example/o/r.git", "https://***@github.example/o/r.git"},
      {"ssh://git@host:22/r and https://a:b@c/d", "ssh://***@host:22/r and https://***@c/d"},
      {"https://host/path@not-user", "https://host/path@not-user"},
      {"no url here: user@host", "no url here: user@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_url_credentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarlo
