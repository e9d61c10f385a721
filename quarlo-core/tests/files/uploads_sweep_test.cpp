// The uploads sweep at exact ages (the sweep takes its wall-clock time as an
// argument): the age setting, the first sweep's state file, the folders of
// ended sessions, links left alone, a host that does not answer, and the
// daemon's hourly task.
#include "files/uploads_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/uploads.h"
#include "foundation/run_dir.h"
#include "lib/files.h"
#include "platform/peer_cred.h"
#include "session_host/client.h"
#include "support/daemon_process.h"
#include "support/files_harness.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The sweep's "now": 2027-01-15T08:00:00Z.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1800000000));

// Dates an entry (a link itself, not its target) `age` before kNow.
void age(const std::string& path, std::chrono::nanoseconds by) {
  const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(kNow.time_since_epoch()) - by;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t.count() / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(t.count() % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class UploadsSweep : public testing::Test {
 protected:
  UploadsSweep() { fs::create_directories(root_); }
  // A file in the uploads folder, dated `by` before kNow.
  std::string file(const std::string& rel, std::chrono::nanoseconds by) {
    const std::string p = root_ + "/" + rel;
    test::put_file(p, "x");
    age(p, by);
    return p;
  }
  // A state file as a first sweep would have left it.
  void kept(const std::vector<std::string>& names) {
    test::put_file(state_path(), json::dump(json::Json{{"firstSweepMs", 1}, {"kept", names}}));
  }
  std::string state_path() const { return root_ + "/uploads-sweep.json"; }
  std::size_t sweep(SweepSessions s = {std::vector<std::string>{}, {}}, Clock::time_point now = kNow) {
    return sweep_uploads(root_, s, now);
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  std::string root_ = home_.data_dir() + "/uploads";
};

TEST(UploadMaxAge, ReadsDaysWithAnOptionalPlusAndFallsBackToSeven) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t seconds;
  } cases[] = {
      {std::nullopt, 604800}, {"", 604800},        {"x", 604800},        {"-1", 604800},
      {"1.5", 604800},        {"99999999999999999999", 604800},          {" +2 ", 172800},
      {"2", 172800},          {"\t3\n", 259200},   {"0", 0},             {"+0", 0},
      {"300000000000000", UINT64_MAX},             {"++2", 604800},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_max_age_seconds(c.value), c.seconds) << c.value.value_or("(unset)");
}

TEST_F(UploadsSweep, FilesOfTheMaximumAgeGoAndYoungerOnesStay) {
  struct Case {
    std::optional<std::string> setting;
    std::chrono::nanoseconds limit;  // 0: nothing goes by age
  } cases[] = {
      {std::nullopt, 604800s}, {"", 604800s},     {"x", 604800s},  {"-1", 604800s},
      {"1.5", 604800s},        {"99999999999999999999", 604800s},  {" +2 ", 172800s},
      {"2", 172800s},          {"0", 0s},         {"300000000000000", 0s},
  };
  kept({"k"});
  for (const auto& c : cases) {
    test::ScopedEnv env("QUARLO_UPLOAD_MAX_AGE_DAYS", c.setting);
    const std::string label = c.setting.value_or("(unset)");
    const auto reference = c.limit == 0s ? 604800s : c.limit;
    const std::string old = file("k/old", reference);
    const std::string young = file("k/young", reference - 100ms);
    const std::string ancient = file("k/ancient", std::chrono::hours(24 * 365 * 30));
    EXPECT_EQ(sweep(), c.limit == 0s ? 0u : 2u) << label;
    EXPECT_EQ(fs::exists(old), c.limit == 0s) << label;
    EXPECT_EQ(fs::exists(ancient), c.limit == 0s) << label;
    EXPECT_TRUE(fs::exists(young)) << label;
    fs::remove_all(root_ + "/k");
  }
}

TEST_F(UploadsSweep, TheFirstSweepRemembersTheFoldersThereAndNeverEndsThem) {
  file("b/old", 800000s);
  file("b/young", 10s);
  file("a/young", 10s);
  test::put_file(root_ + "/not-a-folder", "x");
  fs::create_directories(root_ + "/a.b");
  EXPECT_EQ(sweep(), 1u);  // only by age: no live session, yet none of them ended
  EXPECT_EQ(test::file_text(state_path()), R"({"firstSweepMs":1800000000000,"kept":["a","b"]})");
  EXPECT_EQ(test::file_mode(state_path()), 0600u);
  EXPECT_TRUE(fs::exists(root_ + "/b/young"));
  EXPECT_FALSE(fs::exists(root_ + "/b/old"));

  // A later sweep reads the list and leaves the file as it was.
  file("c/old", 200000s);
  EXPECT_EQ(sweep({std::vector<std::string>{}, {}}, kNow + 3600s), 1u);
  EXPECT_EQ(test::file_text(state_path()), R"({"firstSweepMs":1800000000000,"kept":["a","b"]})");
  EXPECT_FALSE(fs::exists(root_ + "/c"));  // ended, a day quiet
  EXPECT_TRUE(fs::exists(root_ + "/a/young"));

  // Without the file the next sweep is a first sweep again.
  fs::remove(state_path());
  file("d/young", 10s);
  EXPECT_EQ(sweep({std::vector<std::string>{}, {}}, kNow + 7200s), 0u);
  EXPECT_EQ(test::file_text(state_path()), R"({"firstSweepMs":1800007200000,"kept":["a","b","d"]})");
}

TEST_F(UploadsSweep, EndedSessionsFoldersGoOnceADayQuiet) {
  kept({"kept"});
  test::ScopedEnv no_age("QUARLO_UPLOAD_MAX_AGE_DAYS", "0");
  file("gone/a", 86400s);
  file("gone/b", 90000s);
  file("recent/a", 86399s);
  file("recent/b", 999999s);
  file("sub/a", 100000s);
  fs::create_directories(root_ + "/sub/inner");
  age(root_ + "/sub/inner", 100000s);
  file("saved/a", 999999s);
  file("kept/a", 999999s);
  file("live/a", 999999s);
  file("a.b/a", 999999s);
  test::TempDir elsewhere;
  test::put_file(elsewhere.file("t"), "keep");
  age(elsewhere.file("t"), 999999s);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root_ + "/linked").c_str()), 0);
  age(root_ + "/linked", 999999s);
  fs::create_directories(root_ + "/links");
  ASSERT_EQ(::symlink(elsewhere.file("t").c_str(), (root_ + "/links/l").c_str()), 0);
  age(root_ + "/links/l", 999999s);

  // A live list that cannot be had: nothing counts as ended.
  EXPECT_EQ(sweep({std::nullopt, {"saved"}}), 0u);
  EXPECT_TRUE(fs::exists(root_ + "/gone/a"));

  // gone/a and gone/b, sub/a, links/l.
  EXPECT_EQ(sweep({std::vector<std::string>{"live"}, {"saved"}}), 4u);
  EXPECT_FALSE(fs::exists(root_ + "/gone"));
  EXPECT_TRUE(fs::exists(root_ + "/recent/a"));
  EXPECT_TRUE(fs::exists(root_ + "/recent/b"));
  EXPECT_FALSE(fs::exists(root_ + "/sub/a"));
  EXPECT_TRUE(fs::is_directory(root_ + "/sub/inner"));
  EXPECT_FALSE(fs::exists(root_ + "/links"));  // its old link went, then the folder
  EXPECT_EQ(test::file_text(elsewhere.file("t")), "keep");
  for (const char* stays : {"saved/a", "kept/a", "live/a", "a.b/a", "uploads-sweep.json"})
    EXPECT_TRUE(fs::exists(root_ + "/" + stays)) << stays;
  EXPECT_TRUE(fs::is_symlink(root_ + "/linked"));
}

TEST_F(UploadsSweep, ASavedSessionNotRunningIsThinnedByAgeOnly) {
  kept({});
  file("saved/old", 700000s);
  file("saved/young", 10s);
  EXPECT_EQ(sweep({std::vector<std::string>{}, {"saved"}}), 1u);
  EXPECT_TRUE(fs::exists(root_ + "/saved/young"));
  // An uploads folder that is a link is no uploads folder.
  fs::remove_all(root_);
  test::TempDir elsewhere;
  test::put_file(elsewhere.file("s1/f"), "x");
  age(elsewhere.file("s1/f"), 999999s);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), root_.c_str()), 0);
  EXPECT_EQ(sweep(), 0u);
  EXPECT_TRUE(fs::exists(elsewhere.file("s1/f")));
}

class UploadsSweepHosts : public test::FilesHarness {};

TEST_F(UploadsSweepHosts, AHostThatDoesNotAnswerStopsTheRemovalOfEndedFolders) {
  start_session("t1", {make_folder("w")});
  auto live = sweep_sessions(*state_);
  ASSERT_TRUE(live.live);
  EXPECT_EQ(*live.live, std::vector<std::string>{"t1"});
  EXPECT_EQ(live.saved, std::vector<std::string>{"t1"});

  auto env = run_dir_env();
  ASSERT_TRUE(env);
  auto sock = find_session_socket(*env, "t1");
  ASSERT_TRUE(sock);
  auto conn = unix_connect(*sock);
  ASSERT_TRUE(conn);
  auto pid = peer_pid(conn->get());
  ASSERT_TRUE(pid && *pid > 0);
  conn->reset();
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  auto stopped = sweep_sessions(*state_);
  ::kill(*pid, SIGCONT);
  EXPECT_FALSE(stopped.live);

  const std::string root = uploads_dir();
  test::put_file(root + "/uploads-sweep.json", R"({"kept":[]})");
  // Quiet for two days, younger than the maximum age.
  test::put_file(root + "/gone/a", "x");
  age(root + "/gone/a", 172800s);
  EXPECT_EQ(sweep_uploads(root, stopped, kNow), 0u);
  EXPECT_TRUE(fs::exists(root + "/gone/a"));
  EXPECT_EQ(sweep_uploads(root, sweep_sessions(*state_), kNow), 1u);
  EXPECT_FALSE(fs::exists(root + "/gone"));
}

TEST(UploadsSweepDaemon, TheDaemonSweepsAtOnceAndSaysWhatItRemoved) {
  test::TempHome home;
  test::SettingsEnv settings;
  const std::string root = home.data_dir() + "/uploads";
  test::put_file(root + "/old/f", "x");
  struct timespec eight_days[2] = {{::time(nullptr) - 8 * 86400, 0}, {::time(nullptr) - 8 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/old/f").c_str(), eight_days, 0), 0);
  {
    test::DaemonProcess d(home.path());
    EXPECT_TRUE(d.wait_out("uploads: removed 1 old file(s)\n"));
    EXPECT_EQ(d.stop(SIGTERM, 20s), 0);
    const std::string out = d.out();
    EXPECT_EQ(out.find("uploads:"), out.rfind("uploads:")) << out;
    EXPECT_NE(out.find("quarlo stopped"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(root + "/old/f"));

  // A sweep that removes nothing says nothing.
  fs::remove(root + "/uploads-sweep.json");
  test::put_file(root + "/new/f", "x");
  test::DaemonProcess quiet(home.path());
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(root + "/uploads-sweep.json"); }));
  EXPECT_EQ(quiet.stop(SIGTERM, 20s), 0);
  EXPECT_EQ(quiet.out().find("uploads:"), std::string::npos) << quiet.out();
  EXPECT_TRUE(fs::exists(root + "/new/f"));
}

}  // namespace
}  // namespace quarlo
