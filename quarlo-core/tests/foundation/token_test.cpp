// The admin token: file, variable, cache, creation and rotation.
#include "foundation/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "foundation/audit.h"
#include "foundation/home.h"
#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::ScopedEnv;
using test::TempHome;

bool is_token_shape(const std::string& t) {
  if (t.size() != 32) return false;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(AdminToken, FirstUseMakesAPrivateTokenFileAndCachesIt) {
  TempHome home;
  ScopedEnv no_env("QUARLO_TOKEN", std::nullopt);
  AdminTokenStore store;
  std::string token = store.token();
  EXPECT_TRUE(is_token_shape(token)) << token;
  EXPECT_EQ(admin_token_path(), home.data_dir() + "/token");
  EXPECT_EQ(test::file_text(admin_token_path()), token + "\n");
  EXPECT_EQ(test::file_mode(admin_token_path()), 0600u);
  EXPECT_EQ(test::file_mode(home.data_dir()), 0700u);
  EXPECT_EQ(store.token(), token);

  // Deleting the file does not change this process's token; the next
  // process makes a new one.
  ASSERT_EQ(::unlink(admin_token_path().c_str()), 0);
  EXPECT_EQ(store.token(), token);
  EXPECT_NE(AdminTokenStore().token(), token);
}

TEST(AdminToken, NewTokensAreUnpaddedBase64UrlOf24RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = new_admin_token();
    EXPECT_TRUE(is_token_shape(t)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AdminToken, FileTextIsTrimmedAndBlankFilesAreReplaced) {
  TempHome home;
  ScopedEnv no_env("QUARLO_TOKEN", std::nullopt);
  test::put_file(admin_token_path(), "  from-file  \n \n");
  EXPECT_EQ(AdminTokenStore().token(), "from-file");
  for (std::string bad : {std::string(" \n"), std::string("\xff\xfe tok")}) {
    test::put_file(admin_token_path(), bad);
    std::string made = AdminTokenStore().token();
    EXPECT_TRUE(is_token_shape(made));
    EXPECT_EQ(test::file_text(admin_token_path()), made + "\n") << "written over the bad file";
  }
  // What the bad files held is kept aside, not lost.
  auto kept = test::damaged_copies(admin_token_path());
  EXPECT_NE(std::find(kept.begin(), kept.end(), "\xff\xfe tok"), kept.end());
}

TEST(AdminToken, VariableWinsOnEveryCallUnlessBlank) {
  TempHome home;
  test::put_file(admin_token_path(), "file-token\n");
  AdminTokenStore store;
  {
    ScopedEnv env("QUARLO_TOKEN", "   ");
    EXPECT_EQ(store.token(), "file-token");
  }
  ScopedEnv env("QUARLO_TOKEN", "  env-token ");
  EXPECT_EQ(store.token(), "env-token");
  auto rotated = store.rotate();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(store.token(), "env-token") << "even right after a rotation";
  EXPECT_EQ(test::file_text(admin_token_path()), *rotated + "\n");
}

TEST(AdminToken, RotationSavesCachesAndAudits) {
  TempHome home;
  ScopedEnv no_env("QUARLO_TOKEN", std::nullopt);
  ScopedEnv audit_on("QUARLO_AUDIT", std::nullopt);
  AdminTokenStore store;
  std::string before = store.token();
  std::string day = now_iso8601().substr(0, 10);
  auto rotated = store.rotate();
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, before);
  EXPECT_TRUE(is_token_shape(*rotated));
  EXPECT_EQ(store.token(), *rotated);
  EXPECT_EQ(test::file_text(admin_token_path()), *rotated + "\n");

  auto content = read_file(audit_dir() + "/" + day + ".jsonl");
  if (!content || !*content) {  // the day turned over during the test
    day = now_iso8601().substr(0, 10);
    content = read_file(audit_dir() + "/" + day + ".jsonl");
  }
  ASSERT_TRUE(content && *content);
  auto line = (*content)->substr(0, (*content)->find('\n'));
  auto entry = read_audit_line(day, line);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->kind, AuditKind::kTokenRotate);
  EXPECT_EQ((*entry)->actor, "token");
  EXPECT_EQ((*entry)->role, "full");
  EXPECT_EQ((*entry)->session, std::nullopt);
  EXPECT_EQ((*entry)->detail, json::Json::object());
  EXPECT_EQ((*content)->find(*rotated), std::string::npos);
}

TEST(AdminToken, LoadOrCreateReportsWhetherItMadeOne) {
  TempHome home;
  ScopedEnv no_env("QUARLO_TOKEN", std::nullopt);
  AdminTokenStore store;
  auto made = store.load_or_create();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->second);
  EXPECT_EQ(test::file_text(admin_token_path()), made->first + "\n");
  EXPECT_EQ(store.token(), made->first) << "a made token is cached";

  // An existing file is returned as it is and leaves the cache alone.
  test::put_file(admin_token_path(), " other \n");
  auto found = store.load_or_create();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::make_pair(std::string("other"), false));
  EXPECT_EQ(store.token(), made->first);
}

TEST(AdminToken, FailedSavesAreReportedAndLeaveTheCache) {
  TempHome home;
  ScopedEnv no_env("QUARLO_TOKEN", std::nullopt);
  // The data directory's place is taken by a file: nothing can be saved.
  test::put_file(home.path() + "/.quarlo", "in the way");
  AdminTokenStore store;
  auto made = store.load_or_create();
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("Not a directory"), std::string::npos) << made.error();

  std::string token = store.token();
  EXPECT_TRUE(is_token_shape(token)) << "the process still has a token";
  EXPECT_EQ(store.token(), token);
  auto rotated = store.rotate();
  ASSERT_FALSE(rotated);
  EXPECT_EQ(store.token(), token) << "a failed rotation leaves the cache";
  EXPECT_FALSE(save_admin_token("x"));
}

TEST(AdminToken, ThreadsStartingTogetherShareOneToken) {
  TempHome home;
  ScopedEnv no_env("QUARLO_TOKEN", std::nullopt);
  AdminTokenStore store;
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&store, &slot] { slot = store.token(); });
  for (auto& t : threads) t.join();
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
  EXPECT_EQ(test::file_text(admin_token_path()), got[0] + "\n");
}

TEST(AdminToken, ProcessWideFunctionsShareOneCache) {
  TempHome home;
  ScopedEnv no_env("QUARLO_TOKEN", std::nullopt);
  std::string t = admin_token();
  EXPECT_EQ(admin_token(), t);
  auto rotated = rotate_admin_token();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(admin_token(), *rotated);
  auto found = load_or_create_admin_token();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::make_pair(*rotated, false));
}

}  // namespace
}  // namespace quarlo
