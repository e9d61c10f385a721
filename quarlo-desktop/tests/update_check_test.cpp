// The page's update check against a fake update server on loopback: the
// day marker and the request's query, the answers the page gets, and the
// download mode. The suite runs with TZ=Etc/GMT+5 (see CMakeLists.txt), so
// a local-time day would show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "cloud/update_check.h"
#include "lib/files.h"
#include "quarlo-desktop/src/lib/update/update_check.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

Clock::time_point utc(int y, unsigned m, unsigned d, int h) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h};
}

const std::string kRunning = "1.2.0";
const auto kDecember15 = utc(2026, 12, 15, 10);

std::string route() { return "/api/updates/linux/" + update_architecture() + "/" + kRunning; }

std::string offer(const std::string& version, bool with_signature = true) {
  return R"({"version":")" + version + R"(","notes":"Faster tabs","pub_date":"2026-12-01T00:00:00Z",)" +
         R"("url":"https://example.invalid/p.tar.gz")" +
         (with_signature ? std::string(R"(,"signature":"c2ln"})") : std::string("}"));
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DesktopUpdateCheck : public testing::Test {
 protected:
  // The support folder does not exist yet: the first write makes it.
  UpdateCheckSettings settings(Clock::time_point now) const {
    return {cloud_.origin(), kRunning, day_file_, 20s, now};
  }
  BridgeReply check(Clock::time_point now = kDecember15) { return update_check_command(settings(now), pending_); }

  test::FakeCloud cloud_;
  test::TempDir support_;
  const std::string day_file_ = support_.file("support/update-check-day");
  PendingUpdates pending_;
};

TEST_F(DesktopUpdateCheck, TheFirstCheckOfAUtcDayIsToldAndMarkedOnceTheServerAnswered) {
  // 20:00 local on 2026-12-14 here is 01:00 UTC on 2026-12-15.
  const Clock::time_point evening = utc(2026, 12, 15, 1);
  const std::time_t t = Clock::to_time_t(evening);
  std::tm local{};
  ::localtime_r(&t, &local);
  ASSERT_EQ(local.tm_mday, 14) << "the suite must run with TZ=Etc/GMT+5";

  struct Case {
    const char* name;
    std::optional<std::string> marker;
    Clock::time_point now;
    int status;
    std::string body;
    bool first;
  };
  const Case cases[] = {
      {"checked today", "2026-12-15\n", kDecember15, 204, "", false},
      {"checked yesterday, up to date", "2026-12-14\n", kDecember15, 204, "", true},
      {"checked yesterday, an update", "2026-12-14\n", kDecember15, 200, offer("1.3.0"), true},
      {"checked yesterday, server error", "2026-12-14\n", kDecember15, 500, "oops", true},
      {"blanks around today", "  2026-12-15\n\n", kDecember15, 204, "", false},
      {"local evening, UTC today", "2026-12-15\n", evening, 204, "", false},
      {"local evening, UTC yesterday", "2026-12-14\n", evening, 204, "", true},
      {"no marker", std::nullopt, kDecember15, 204, "", true},
      {"not text", std::string("\xff\xfe\n", 3), kDecember15, 204, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(support_.file("support"));
    if (c.marker) test::put_file(day_file_, *c.marker);
    const ino_t before = inode(day_file_);
    const std::size_t seen = cloud_.requests().size();
    cloud_.script("GET", route(), {{.status = c.status, .body = c.body}});
    (void)check(c.now);
    auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back().target, route() + (c.first ? "?first=1" : ""));
    if (c.first) {
      EXPECT_EQ(test::file_text(day_file_), "2026-12-15\n");
      struct stat st {};
      ASSERT_EQ(::stat(day_file_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(test::file_text(day_file_), *c.marker);
      EXPECT_EQ(inode(day_file_), before) << "the marker was rewritten";
    }
  }
}

TEST_F(DesktopUpdateCheck, AFailedRequestLeavesTheDayUnmarked) {
  test::put_file(day_file_, "2026-12-14\n");
  // Nothing listens on the origin's port once the server has gone.
  std::string gone;
  {
    test::FakeCloud closed;
    gone = closed.origin();
  }
  UpdateCheckSettings s = settings(kDecember15);
  s.origin = gone;
  EXPECT_EQ(update_check_command(s, pending_).json(), reply_error(kCheckFailed).json());
  EXPECT_EQ(test::file_text(day_file_), "2026-12-14\n");

  cloud_.script("GET", route(), {{.status = 204, .body = ""}});
  EXPECT_EQ(check().json(), reply_value("null").json());
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].target, route() + "?first=1");
}

TEST_F(DesktopUpdateCheck, WithoutAMarkerToWriteEveryCheckIsTheFirstAndStillAnswers) {
  // No support folder; a support "folder" that is a file.
  test::put_file(support_.file("plain"), "x");
  cloud_.script("GET", route(), {{.status = 204, .body = ""}});
  for (const std::string& day_file : {std::string(), support_.file("plain/update-check-day")}) {
    SCOPED_TRACE(day_file);
    UpdateCheckSettings s = settings(kDecember15);
    s.day_file = day_file;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(update_check_command(s, pending_).json(), reply_value("null").json());
  }
  ASSERT_EQ(cloud_.requests().size(), 4u);
  for (const auto& r : cloud_.requests()) EXPECT_EQ(r.target, route() + "?first=1");
  EXPECT_EQ(test::file_text(support_.file("plain")), "x");
}

TEST_F(DesktopUpdateCheck, ThePageGetsNothingASummaryOrTheOneFailureText) {
  const std::string newer = offer("1.3.0");
  const std::string summary = R"({"rid":1,"currentVersion":"1.2.0","version":"1.3.0","date":null,)"
                              R"("body":"Faster tabs","rawJson":)" + newer + "}";
  const std::string failed = reply_error(kCheckFailed).json();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"up to date", 204, "", reply_value("null").json()},
      {"newer", 200, newer, reply_value(summary).json()},
      {"same version", 200, offer(kRunning), reply_value("null").json()},
      {"older version", 200, offer("1.1.9"), reply_value("null").json()},
      {"server error", 500, "oops", failed},
      {"no signature", 200, offer("1.3.0", false), failed},
      {"not JSON", 200, "<html>", failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script("GET", route(), {{.status = c.status, .body = c.body}});
    EXPECT_EQ(check().json(), c.answer);
  }
  // Each offer gets a number of its own; the table keeps what the page installs.
  cloud_.script("GET", route(), {{.status = 200, .body = newer}});
  EXPECT_NE(check().value_json.find(R"({"rid":2,)"), std::string::npos);
  auto kept = pending_.find(2);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->version, "1.3.0");
  EXPECT_EQ(kept->signature, "c2ln");
  EXPECT_FALSE(pending_.find(3));
}

TEST_F(DesktopUpdateCheck, TheDownloadModeIsSelfWithoutARequest) {
  EXPECT_EQ(update_download_check_command().json(), R"({"ok":true,"value":{"mode":"self"}})");
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace quarlo::desktop
