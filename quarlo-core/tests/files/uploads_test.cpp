// Uploads through the in-process router with a real session host and
// directly: stored names, the size limit and the quota (also for uploads
// racing each other), listing and removal by phones and the administrator,
// the refusals, and upload folders that are links.
#include "files/uploads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "foundation/home.h"
#include "lib/files.h"
#include "support/audit_entries.h"
#include "support/files_harness.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::kFullPhone;

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string("\0\x10JFIF\0\x01", 8) +
                          std::string(100, '\x7f');

void sized_file(const std::string& path, std::uint64_t size) {
  test::put_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

TEST(SaveUpload, TakesTheFirstFreeNameAndNeverReplacesAFile) {
  test::TempHome home;
  const std::string root = home.data_dir() + "/uploads";
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  } cases[] = {{"a.txt", "P-a.txt", "P-a-2.txt"},
               {"Makefile", "P-Makefile", "P-Makefile-2"},
               {"archive.tar.gz", "P-archive.tar.gz", "P-archive.tar-2.gz"},
               {"..hidden", "P-hidden", "P-hidden-2"}};
  for (const auto& c : cases) {
    auto one = save_upload(root, "t1", c.name, "1", "P");
    auto two = save_upload(root, "t1", c.name, "2", "P");
    ASSERT_TRUE(one && two) << c.name;
    EXPECT_EQ(*one, root + "/t1/" + c.first);
    EXPECT_EQ(*two, root + "/t1/" + c.second);
    EXPECT_EQ(test::file_text(*one), "1");
    EXPECT_EQ(test::file_text(*two), "2");
  }
  EXPECT_EQ(test::file_mode(root + "/t1/P-a.txt"), 0600u);
  EXPECT_EQ(test::file_mode(root + "/t1"), 0700u);

  // Every numbered name taken: the process id.
  auto taken = [&](const std::string& name) {
    int fd = ::open((root + "/t1/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  };
  taken("P-x.txt");
  for (int n = 2; n <= 999; ++n) taken("P-x-" + std::to_string(n) + ".txt");
  auto pid_named = save_upload(root, "t1", "x.txt", "new", "P");
  if (::getpid() <= 999) {
    // After the process ids wrapped around, this one is itself a numbered
    // name, taken above: nothing is replaced.
    ASSERT_FALSE(pid_named);
    EXPECT_EQ(pid_named.error(), FileError::io("File exists"));
  } else {
    ASSERT_TRUE(pid_named);
    EXPECT_EQ(*pid_named, root + "/t1/P-x-" + std::to_string(::getpid()) + ".txt");
    // ... created exclusively too.
    auto again = save_upload(root, "t1", "x.txt", "newer", "P");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), FileError::io("File exists"));
    EXPECT_EQ(test::file_text(*pid_named), "new");
  }

  EXPECT_EQ(save_upload(root, "a.b", "a.txt", "x", "P").error().kind, FileError::Kind::kDenied);
  EXPECT_EQ(save_upload(root, "t1", "..", "x", "P").error().kind, FileError::Kind::kDenied);
  EXPECT_EQ(save_upload(root, "t1", "a.txt", std::string(kMaxUploadBytes + 1, 'x'), "P").error().kind,
            FileError::Kind::kTooLarge);
}

TEST(SaveUpload, RefusesUploadFoldersThatAreLinksAndWritesNothing) {
  test::TempHome home;
  test::TempDir elsewhere;
  const std::string root = home.data_dir() + "/uploads";
  fs::create_directories(root);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root + "/t1").c_str()), 0);
  EXPECT_EQ(save_upload(root, "t1", "a.txt", "x", "P").error(),
            FileError::io("the uploads folder is not a real folder"));
  fs::remove(root + "/t1");
  test::put_file(root + "/t1", "a file in the way");
  EXPECT_EQ(save_upload(root, "t1", "a.txt", "x", "P").error(),
            FileError::io("the uploads folder is not a real folder"));
  fs::remove_all(root);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), root.c_str()), 0);
  EXPECT_EQ(save_upload(root, "t1", "a.txt", "x", "P").error(),
            FileError::io("the uploads folder is not a real folder"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

class UploadRoutes : public test::FilesHarness {
 protected:
  UploadRoutes() {
    start_session("t1", {make_folder("w")});
    folder_ = uploads_dir() + "/t1";
  }
  HttpResponse upload(const std::string& query, std::string body,
                      std::optional<std::string> type = "image/jpeg",
                      const test::TestPhone& p = kFullPhone) {
    return phone_bytes(p, "POST", "/fs/upload?session=t1" + query, std::move(body), std::move(type));
  }
  std::string folder_;
};

TEST_F(UploadRoutes, AnUploadIsStoredUnderACleanTimedNameAndAudited) {
  auto r = upload("&name=my%20photo%20(1).JPG", kJpeg);
  ASSERT_EQ(r.status, 200u) << r.body;
  const Json body = body_of(r);
  EXPECT_EQ(body["bytes"], kJpeg.size());
  EXPECT_EQ(body["ok"], true);
  const std::string path = body["path"];
  EXPECT_TRUE(std::regex_match(
      path, std::regex(home() + R"(/\.quarlo/uploads/t1/\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ-my_photo__1_\.JPG)")))
      << path;
  EXPECT_EQ(test::file_text(path), kJpeg);
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::file_mode(folder_), 0700u);
  // The bytes as sent, whatever their type says.
  for (std::optional<std::string> type :
       {std::optional<std::string>("application/json"), std::optional<std::string>()}) {
    auto other = upload("&name=raw.bin", "{not json", type);
    ASSERT_EQ(other.status, 200u) << other.body;
    EXPECT_EQ(test::file_text(body_of(other)["path"]), "{not json");
  }
  auto audits = test::audit_entries_of(AuditKind::kFsUpload);
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].detail, (Json{{"bytes", kJpeg.size()}, {"path", path}}));
  EXPECT_EQ(audits[0].role, "full");
  EXPECT_EQ(audits[0].actor, kFullPhone.id);
  EXPECT_EQ(audits[0].session, "t1");
}

TEST_F(UploadRoutes, NamesAreCleanedTheSameWayDirectlyAndThroughTheRoute) {
  struct Case {
    std::string query;  // as sent
    std::string raw;    // as the route decodes it
    std::optional<std::string> stored;
  } cases[] = {
      {"r%C3%A9sum%C3%A9.pdf", "r\u00e9sum\u00e9.pdf", "r_sum_.pdf"},
      {"..hidden", "..hidden", "hidden"},
      {std::string(300, 'a'), std::string(300, 'a'), std::string(120, 'a')},
      {"x%20y%2Bz+w", "x y+z w", "x_y_z_w"},
      {"..%2Fx", "../x", std::nullopt},
      {"a%5Cb", "a\\b", std::nullopt},
      {".", ".", std::nullopt},
      {"..", "..", std::nullopt},
      {"...", "...", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto direct = clean_upload_name(c.raw);
    EXPECT_EQ(direct ? std::optional<std::string>(*direct) : std::nullopt, c.stored) << c.raw;
    auto r = upload("&name=" + c.query, "x");
    if (c.stored) {
      ASSERT_EQ(r.status, 200u) << c.query << r.body;
      const std::string path = body_of(r)["path"];
      EXPECT_TRUE(path.ends_with("Z-" + *c.stored)) << path;
    } else {
      EXPECT_EQ(r.status, 404u) << c.query;
      EXPECT_EQ(r.body, R"({"error":"not found"})") << c.query;
    }
  }
  EXPECT_EQ(upload("", "x").body, R"({"error":"not found"})");
  // An empty body is refused before the name is looked at.
  EXPECT_EQ(upload("", "").body, R"({"error":"empty upload"})");
  EXPECT_EQ(upload("&name=a.txt", "").status, 400u);
}

TEST_F(UploadRoutes, SizesAndTheQuotaHold) {
  EXPECT_EQ(upload("&name=big", std::string(kMaxUploadBytes, 'b')).status, 200u);
  auto over = upload("&name=big", std::string(kMaxUploadBytes + 1, 'b'));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  fs::remove_all(folder_);

  sized_file(folder_ + "/held", kUploadQuotaBytes);
  auto full = upload("&name=one", "1");
  EXPECT_EQ(full.status, 507u);
  EXPECT_EQ(full.body, R"({"error":"no room left for uploads on that computer"})");
  ASSERT_EQ(::truncate((folder_ + "/held").c_str(), kUploadQuotaBytes - 1), 0);
  EXPECT_EQ(upload("&name=one", "1").status, 200u);

  // Two uploads racing for the last 30 MiB: one gets it.
  fs::remove_all(folder_);
  sized_file(folder_ + "/held", 220ull << 20);
  std::vector<unsigned> statuses(2);
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i)
    racers.emplace_back([&, i] { statuses[i] = upload("&name=r.bin", std::string(20 << 20, 'r')).status; });
  for (auto& t : racers) t.join();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 507}));
}

TEST_F(UploadRoutes, ConcurrentUploadsOfOneNameGetDistinctNames) {
  std::mutex mu;
  std::set<std::string> paths;
  std::vector<std::thread> uploads;
  for (int i = 0; i < 20; ++i)
    uploads.emplace_back([&, i] {
      auto r = upload("&name=a.txt", std::to_string(i));
      std::lock_guard lock(mu);
      if (r.status == 200) paths.insert(body_of(r)["path"].get<std::string>());
    });
  for (auto& t : uploads) t.join();
  EXPECT_EQ(paths.size(), 20u);
  std::set<std::string> contents;
  for (const auto& p : paths) contents.insert(test::file_text(p));
  EXPECT_EQ(contents.size(), 20u);
}

TEST_F(UploadRoutes, PhonesAndTheAdministratorListAndRemoveUploads) {
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/uploads?session=t1").body, R"({"files":[],"session":"t1"})");
  test::put_file(folder_ + "/b.txt", "bb");
  test::put_file(folder_ + "/a.txt", "a");
  test::put_file(folder_ + "/c.txt", "c");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (folder_ + "/b.txt").c_str(), old, 0);
  ::utimensat(AT_FDCWD, (folder_ + "/a.txt").c_str(), old, 0);
  fs::create_directories(folder_ + "/sub");
  test::put_file(home() + "/target", "keep");
  ASSERT_EQ(::symlink((home() + "/target").c_str(), (folder_ + "/link").c_str()), 0);

  // Oldest first, ties by name; regular files only.
  auto listed = phone(kFullPhone, "GET", "/fs/uploads?session=t1&name=ignored");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const Json files = body_of(listed)["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (Json{{"modified", 1000000}, {"name", "a.txt"}, {"size", 1}}));
  EXPECT_EQ(files[1]["name"], "b.txt");
  EXPECT_EQ(files[2]["name"], "c.txt");
  EXPECT_EQ(admin("GET", "/admin/uploads?session=t1").body, listed.body);

  for (const char* name : {"%2A", "", "sub", "gone.txt", "..%2Fa.txt"}) {
    auto r = phone(kFullPhone, "DELETE", std::string("/fs/uploads?session=t1&name=") + name);
    EXPECT_EQ(r.status, 404u) << name;
  }
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kFsDelete).empty());
  auto one = phone(kFullPhone, "DELETE", "/fs/uploads?session=t1&name=a.txt");
  EXPECT_EQ(one.body, R"({"ok":true,"removed":1})");
  EXPECT_EQ(phone(kFullPhone, "DELETE", "/fs/uploads?session=t1&name=a.txt").status, 404u);
  EXPECT_EQ(body_of(phone(kFullPhone, "DELETE", "/fs/uploads?session=t1&name=link"))["removed"], 1);
  EXPECT_EQ(test::file_text(home() + "/target"), "keep");
  auto admin_one = admin("DELETE", "/admin/uploads?session=t1&name=b.txt");
  EXPECT_EQ(admin_one.body, R"({"ok":true,"removed":1})");
  // All the rest: the subfolder keeps the folder.
  auto all = phone(kFullPhone, "DELETE", "/fs/uploads?session=t1");
  EXPECT_EQ(all.body, R"({"ok":true,"removed":1})");
  EXPECT_TRUE(fs::is_directory(folder_ + "/sub"));
  EXPECT_EQ(phone(kFullPhone, "DELETE", "/fs/uploads?session=t1").body, R"({"ok":true,"removed":0})");

  auto audits = test::audit_entries_of(AuditKind::kFsDelete);
  ASSERT_EQ(audits.size(), 5u);
  EXPECT_EQ(audits[0].detail, (Json{{"removed", 1}, {"uploads", "a.txt"}}));
  EXPECT_EQ(audits[0].actor, kFullPhone.id);
  EXPECT_EQ(audits[2].detail, (Json{{"removed", 1}, {"uploads", "b.txt"}, {"via", "admin"}}));
  EXPECT_EQ(audits[2].actor, "token");
  EXPECT_EQ(audits[3].detail, (Json{{"removed", 1}, {"uploads", "*"}}));
  EXPECT_EQ(audits[4].detail, (Json{{"removed", 0}, {"uploads", "*"}}));

  // Ending the session removes its folder unless a subfolder keeps it.
  ASSERT_EQ(admin("DELETE", "/admin/sessions/t1").status, 200u);
  EXPECT_TRUE(fs::is_directory(folder_ + "/sub"));
  start_session("t2", {make_folder("w2")});
  test::put_file(uploads_dir() + "/t2/f", "f");
  ASSERT_EQ(admin("DELETE", "/admin/sessions/t2").status, 200u);
  EXPECT_FALSE(fs::exists(uploads_dir() + "/t2"));
}

TEST_F(UploadRoutes, RefusalsComeInTheContextsOrder) {
  for (auto [method, target] : {std::pair{"POST", "/fs/upload?session=t1&name=a.txt"},
                                {"GET", "/fs/uploads?session=t1"},
                                {"DELETE", "/fs/uploads?session=t1"}}) {
    auto operate = phone_bytes(test::kOperatePhone, method, target, "x", std::nullopt);
    EXPECT_EQ(operate.status, 403u) << target;
    EXPECT_EQ(error_of(operate), "role: file editing not permitted") << target;
    auto no_browse = phone_bytes(test::kNoBrowsePhone, method, target, "x", std::nullopt);
    EXPECT_EQ(error_of(no_browse), "role: file browsing not permitted") << target;
    // A session that is not there.
    std::string gone(target);
    gone.replace(gone.find("t1"), 2, "t9");
    EXPECT_EQ(phone_bytes(kFullPhone, method, gone, "x", std::nullopt).status, 404u) << gone;
  }
  // The write switch does not apply to uploads.
  test::ScopedEnv off("QUARLO_ALLOW_WRITE", "false");
  AppStateOptions options;
  options.settings = read_start_settings();
  ASSERT_FALSE(options.settings.allow_write);
  restart(std::move(options));
  EXPECT_EQ(upload("&name=a.txt", "x").status, 200u);
  EXPECT_EQ(phone(kFullPhone, "DELETE", "/fs/uploads?session=t1").status, 200u);
}

TEST_F(UploadRoutes, UploadFoldersThatAreLinksHoldNothing) {
  test::TempDir x;
  test::put_file(x.file("secret"), "s");
  fs::create_directories(uploads_dir());
  ASSERT_EQ(::symlink(x.path().c_str(), folder_.c_str()), 0);
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/uploads?session=t1").body, R"({"files":[],"session":"t1"})");
  auto r = upload("&name=a.txt", "x");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"the uploads folder is not a real folder"})");
  EXPECT_EQ(phone(kFullPhone, "DELETE", "/fs/uploads?session=t1&name=secret").status, 404u);
  EXPECT_EQ(body_of(phone(kFullPhone, "DELETE", "/fs/uploads?session=t1"))["removed"], 0);
  EXPECT_EQ(test::file_text(x.file("secret")), "s");

  fs::remove(folder_);
  fs::remove_all(uploads_dir());
  test::TempDir y;
  ASSERT_EQ(::symlink(y.path().c_str(), uploads_dir().c_str()), 0);
  EXPECT_EQ(upload("&name=a.txt", "x").body, R"({"error":"the uploads folder is not a real folder"})");
  EXPECT_TRUE(fs::is_empty(y.path()));
}

}  // namespace
}  // namespace quarlo
