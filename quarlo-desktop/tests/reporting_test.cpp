// The desktop's preferences file and its four commands.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarlo-desktop/src/lib/reporting.h"
#include "support/scoped_hook.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

struct PrefsHome {
  test::TempHome home;
  DesktopContext context() const {
    DesktopContext c;
    c.home = home.path();
    c.data_dir = home.data_dir();
    return c;
  }
  std::string prefs() const { return home.data_dir() + "/desktop.json"; }
  std::string config() const { return home.data_dir() + "/config.json"; }
};

TEST(DesktopPrefs, WithoutAFileReportsAreOnAndTheNoticeIsPending) {
  PrefsHome h;
  EXPECT_TRUE(crash_reporting_enabled(h.context()));
  EXPECT_TRUE(usage_notice_pending(h.context()));
  EXPECT_TRUE(crash_reports_enabled(h.home.data_dir()));
  EXPECT_TRUE(is_usage_notice_pending(h.home.data_dir()));
}

TEST(DesktopPrefs, FileContentsAndTheirAnswers) {
  struct Row {
    const char* name;
    std::optional<std::string> prefs;   // desktop.json, when there
    std::optional<std::string> config;  // config.json, when there
    bool crash_reports;
    bool pending;
  };
  const Row rows[] = {
      {"both set", R"({"crash_reports": false, "usage_notice_ack": true})", std::nullopt, false, false},
      {"null members", R"({"crash_reports": null, "usage_notice_ack": null})", std::nullopt, true, true},
      {"empty object", "{}", std::nullopt, true, true},
      {"acknowledged only", R"({"usage_notice_ack": true})", std::nullopt, true, false},
      {"ack false", R"({"crash_reports": true, "usage_notice_ack": false})", std::nullopt, true, true},
      {"other members ignored", R"({"crash_reports": false, "app_version": "0.1.0", "x": [1]})", std::nullopt,
       false, true},
      {"duplicate member", R"({"crash_reports": false, "crash_reports": false, "usage_notice_ack": true})",
       std::nullopt, true, true},
      {"wrong type", R"({"crash_reports": "false", "usage_notice_ack": true})", std::nullopt, true, true},
      {"not JSON", "{crash_reports: false", std::nullopt, true, true},
      {"empty file", "", std::nullopt, true, true},
      {"usageReport true", R"({"usage_notice_ack": false})", R"({"usageReport": true})", true, false},
      {"usageReport false, no desktop.json", std::nullopt, R"({"port": 38787, "usageReport": false})", true,
       false},
      {"usageReport as a string", std::nullopt, R"({"usageReport": "false"})", true, true},
      {"usageReport null", std::nullopt, R"({"usageReport": null})", true, true},
      {"config.json damaged", R"({"usage_notice_ack": true})", R"({"usageReport": true)", true, false},
      {"config.json not an object", std::nullopt, "[true]", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrefsHome h;
    if (row.prefs) test::put_file(h.prefs(), *row.prefs);
    if (row.config) test::put_file(h.config(), *row.config);
    EXPECT_EQ(crash_reporting_enabled(h.context()), row.crash_reports);
    EXPECT_EQ(usage_notice_pending(h.context()), row.pending);
  }
}

TEST(DesktopPrefs, ReaderAcceptsOnlyTheRecord) {
  auto both = read_desktop_prefs(R"({"usage_notice_ack": true, "crash_reports": false})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->crash_reports, false);
  EXPECT_EQ(both->usage_notice_ack, true);
  auto dup = read_desktop_prefs(R"({"usage_notice_ack": true, "usage_notice_ack": true})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("usage_notice_ack"), std::string::npos) << dup.error();
  EXPECT_FALSE(read_desktop_prefs("null"));
  EXPECT_FALSE(read_desktop_prefs(R"({"crash_reports": 0})"));
  EXPECT_FALSE(read_desktop_prefs("{} {}"));
}

TEST(DesktopPrefs, CommandsWriteTheExactTextAndKeepEachOthersChoice) {
  PrefsHome h;
  ASSERT_TRUE(ack_usage_notice(h.context()));
  EXPECT_EQ(test::file_text(h.prefs()), "{\n  \"crash_reports\": null,\n  \"usage_notice_ack\": true\n}");
  EXPECT_EQ(test::file_mode(h.prefs()), 0600u);
  EXPECT_TRUE(crash_reporting_enabled(h.context()));
  EXPECT_FALSE(usage_notice_pending(h.context()));

  ASSERT_TRUE(set_crash_reporting(h.context(), false));
  EXPECT_EQ(test::file_text(h.prefs()), "{\n  \"crash_reports\": false,\n  \"usage_notice_ack\": true\n}");
  EXPECT_FALSE(crash_reporting_enabled(h.context()));
  EXPECT_FALSE(usage_notice_pending(h.context()));

  // An acknowledgement keeps the choice about reports; members the writer
  // does not know are dropped.
  test::put_file(h.prefs(), R"({"crash_reports": true, "app_version": "0.0.9"})");
  ASSERT_TRUE(ack_usage_notice(h.context()));
  EXPECT_EQ(test::file_text(h.prefs()), "{\n  \"crash_reports\": true,\n  \"usage_notice_ack\": true\n}");
}

TEST(DesktopPrefs, SetCrashReportingWithoutAnAcknowledgementWritesOnlyTheChoice) {
  PrefsHome h;
  ASSERT_TRUE(set_crash_reporting(h.context(), true));
  EXPECT_EQ(test::file_text(h.prefs()), "{\n  \"crash_reports\": true\n}");
  EXPECT_EQ(test::file_mode(h.home.data_dir()), 0700u);
  ASSERT_TRUE(write_desktop_prefs(h.prefs(), std::nullopt, std::nullopt));
  EXPECT_EQ(test::file_text(h.prefs()), "{\n  \"crash_reports\": null\n}");
}

TEST(DesktopPrefs, ADamagedFileReadsAsTheDefaultsIsKeptAsideAndReplaced) {
  PrefsHome h;
  test::put_file(h.prefs(), "{\"crash_reports\": fals");
  EXPECT_TRUE(crash_reporting_enabled(h.context()));
  EXPECT_TRUE(usage_notice_pending(h.context()));
  EXPECT_TRUE(test::damaged_copies(h.prefs()).empty());  // reading keeps it as it is

  ASSERT_TRUE(set_crash_reporting(h.context(), false));
  EXPECT_EQ(test::file_text(h.prefs()), "{\n  \"crash_reports\": false\n}");
  EXPECT_EQ(test::damaged_copies(h.prefs()), std::vector<std::string>{"{\"crash_reports\": fals"});
  EXPECT_FALSE(crash_reporting_enabled(h.context()));
}

TEST(DesktopPrefs, ADataFolderThatIsAFileFailsWithTheSentence) {
  PrefsHome h;
  test::put_file(h.home.data_dir(), "plain file");
  auto set = set_crash_reporting(h.context(), false);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "That setting could not be saved. Please try again.");
  auto ack = ack_usage_notice(h.context());
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error(), "That setting could not be saved. Please try again.");
  EXPECT_EQ(test::file_text(h.home.data_dir()), "plain file");
}

TEST(DesktopPrefs, AFailedRenameLeavesTheOldFileByteForByte) {
  PrefsHome h;
  const std::string old = "{\n  \"crash_reports\": false,\n  \"usage_notice_ack\": true\n}";
  test::put_file(h.prefs(), old);
  // Takes the finished temporary file away just before it is renamed into place.
  test::ScopedHook hook("write_file_atomic: before the rename", [&] {
    DIR* d = ::opendir(h.home.data_dir().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(".desktop.json.tmp-", 0) == 0) ::unlink((h.home.data_dir() + "/" + name).c_str());
    }
    ::closedir(d);
  });
  auto set = set_crash_reporting(h.context(), true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "That setting could not be saved. Please try again.");
  auto ack = ack_usage_notice(h.context());
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error(), "That setting could not be saved. Please try again.");
  EXPECT_EQ(test::file_text(h.prefs()), old);
  EXPECT_FALSE(crash_reporting_enabled(h.context()));
}

TEST(DesktopPrefs, ConcurrentCommandsLoseNeitherChange) {
  for (int round = 0; round < 20; ++round) {
    PrefsHome h;
    {
      std::jthread a([&] { EXPECT_TRUE(set_crash_reporting(h.context(), false)); });
      std::jthread b([&] { EXPECT_TRUE(ack_usage_notice(h.context())); });
    }
    EXPECT_FALSE(crash_reporting_enabled(h.context()));
    EXPECT_FALSE(usage_notice_pending(h.context()));
  }
}

}  // namespace
}  // namespace quarlo::desktop
