#include "foundation/home.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace quarlo {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(HomeDir, FallsBackFromHomeToUserprofileToCurrentFolder) {
  ScopedEnv guard("QUARLO_FORBID_REAL_HOME", std::nullopt);
  {
    ScopedEnv h("HOME", "/some/home");
    ScopedEnv u("USERPROFILE", "/profile");
    EXPECT_EQ(home_dir(), "/some/home");
    EXPECT_EQ(data_file("config.json"), "/some/home/.quarlo/config.json");
  }
  {
    ScopedEnv h("HOME", std::nullopt);
    ScopedEnv u("USERPROFILE", "/profile");
    EXPECT_EQ(home_dir(), "/profile");
  }
  {
    ScopedEnv h("HOME", std::nullopt);
    ScopedEnv u("USERPROFILE", std::nullopt);
    EXPECT_EQ(home_dir(), ".");
    EXPECT_EQ(data_dir(), "./.quarlo");
  }
  {
    ScopedEnv h("HOME", "");
    EXPECT_EQ(home_dir(), "");
    EXPECT_EQ(data_dir(), ".quarlo");
  }
  {
    // Not valid Unicode: skipped like an unset variable.
    ScopedEnv h("HOME", "/bad\xff");
    ScopedEnv u("USERPROFILE", "/profile");
    EXPECT_EQ(home_dir(), "/profile");
  }
}

std::string account_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(HomeDir, GuardComparesComponentsAndResolvedPaths) {
  TempDir dir;
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  EXPECT_TRUE(forbidden_real_home(dir.path(), dir.path()));
  EXPECT_TRUE(forbidden_real_home(dir.path() + "/", dir.path()));
  EXPECT_TRUE(forbidden_real_home(dir.path() + "//./", dir.path()));
  EXPECT_TRUE(forbidden_real_home(dir.file("link"), dir.path()));
  EXPECT_FALSE(forbidden_real_home(dir.file("missing"), dir.path()));
  EXPECT_FALSE(forbidden_real_home("/tmp", dir.path()));
}

TEST(HomeDirDeathTest, RealHomeStopsTheProgramWithTheExactText) {
  std::string real = account_home();
  if (real.empty()) GTEST_SKIP() << "no home folder in the password database";
  ScopedEnv guard("QUARLO_FORBID_REAL_HOME", "1");
  ScopedEnv h("HOME", real);
  EXPECT_EXIT(home_dir(), testing::ExitedWithCode(1),
              "^QUARLO_FORBID_REAL_HOME=1 but HOME is the real account home " + real +
                  " \u2014 refusing to touch the real ~/\\.quarlo\n$");
}

TEST(HomeDir, GuardOnlyForTheExactValueOne) {
  std::string real = account_home();
  if (real.empty()) GTEST_SKIP() << "no home folder in the password database";
  ScopedEnv h("HOME", real);
  for (const char* v : {"yes", "true", "1 ", "0", ""}) {
    ScopedEnv guard("QUARLO_FORBID_REAL_HOME", v);
    EXPECT_EQ(home_dir(), real) << "value " << v;
  }
  TempDir other;
  ScopedEnv guard("QUARLO_FORBID_REAL_HOME", "1");
  ScopedEnv h2("HOME", other.path());
  EXPECT_EQ(home_dir(), other.path());
}

TEST(DataDir, EnsureMakesItPrivateAndReportsWhatStopsIt) {
  test::TempHome home;
  ASSERT_TRUE(ensure_data_dir());
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::chmod(data_dir().c_str(), 0755), 0);
  ASSERT_TRUE(ensure_data_dir());
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "an existing folder is made private too";
  EXPECT_EQ(config_json_path(), home.path() + "/.quarlo/config.json");

  test::TempHome blocked;
  ASSERT_EQ(::close(::open(data_dir().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  auto r = ensure_data_dir();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
}

TEST(TimeText, ParsesTheAcceptedForms) {
  const std::uint64_t base = 1704450030000ULL;  // 2024-01-05T10:20:30Z
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"2024-01-05T10:20:30Z", base},
      {"2024-01-05 10:20:30Z", base},
      {"2024-01-05T10:20:30", base},
      {"2024-01-05T10:20:30.123Z", base + 123},
      {"2024-01-05T10:20:30.5Z", base},
      {"2024-01-05T10:20:30.12345Z", base + 123},
      {"2024-01-05T10:20:30+02:00", base},
      {"2024-01-05T10:20:30junk", base},
      {"2024-01-05T10:20:60Z", base + 30000},
      {"2024-+1-05T10:20:30Z", base},
      {"2024-02-31T00:00:00Z", 1709337600000ULL},  // lands on 2 March
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-13-05T10:20:30Z", std::nullopt},
      {"2024-00-05T10:20:30Z", std::nullopt},
      {"2024-01-00T10:20:30Z", std::nullopt},
      {"2024-01-32T10:20:30Z", std::nullopt},
      {"2024-01-05T24:20:30Z", std::nullopt},
      {"2024-01-05T10:60:30Z", std::nullopt},
      {"2024-01-05T10:20:61Z", std::nullopt},
      {"2024-01-05X10:20:30Z", std::nullopt},
      {"2024-01-05T10:20:3", std::nullopt},
      {"", std::nullopt},
      {"abcd-01-05T10:20:30Z", std::nullopt},
      {"-001-01-05T10:20:30Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.want) << c.text;
}

TEST(TimeText, MillisecondFormKeepsTheFractionAndStopsAtTheLastFourDigitYear) {
  struct Case {
    std::uint64_t ms;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1704450030007, "2024-01-05T10:20:30.007Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {kLastIso8601Ms, "9999-12-31T23:59:59.999Z"},
      {kLastIso8601Ms + 1, "9999-12-31T23:59:59.999Z"},
      {UINT64_MAX, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso8601_ms_from_unix_ms(c.ms), c.want) << c.ms;
    EXPECT_EQ(parse_timestamp_ms(c.want), std::min(c.ms, kLastIso8601Ms)) << c.want;
  }
}

TEST(TimeText, FormatsFixedWidthAndRoundTrips) {
  EXPECT_EQ(iso8601_from_unix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601_from_unix(1704450030), "2024-01-05T10:20:30Z");
  EXPECT_EQ(iso8601_from_unix(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(iso8601_from_unix(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(iso8601_from_unix(-5), "1970-01-01T00:00:00Z");
  for (std::int64_t t : {0LL, 86399LL, 951782400LL, 1704450030LL, 4102444800LL}) {
    EXPECT_EQ(parse_timestamp_ms(iso8601_from_unix(t)), std::uint64_t(t) * 1000);
  }
  auto before = unix_seconds_now();
  auto text = now_iso8601();
  auto after = unix_seconds_now();
  ASSERT_EQ(text.size(), 20u);
  auto ms = parse_timestamp_ms(text);
  ASSERT_TRUE(ms);
  EXPECT_GE(*ms, std::uint64_t(before) * 1000);
  EXPECT_LE(*ms, std::uint64_t(after) * 1000);
  EXPECT_EQ(*ms % 1000, 0u);
}

}  // namespace
}  // namespace quarlo
