// GET /fs/download through the in-process router with a real session host:
// chunks and their headers, the range reader, size limits on sparse files,
// files that change while they are read (made exact with test hooks), one
// audit entry per download on a fake clock, and the eight read permits.
#include "files/downloads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/digest.h"
#include "support/audit_entries.h"
#include "support/fake_time.h"
#include "support/files_harness.h"
#include "support/scoped_hook.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::kFullPhone;

constexpr std::uint64_t kMiB = 1048576;

// The version by the rule, computed here from the file's metadata.
std::string expected_version(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  std::ostringstream text;
  text << st.st_dev << ':' << st.st_ino << ':' << st.st_size << ':' << st.st_mtim.tv_sec << '.'
       << st.st_mtim.tv_nsec << ':' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
  return sha256_hex(text.str()).substr(0, 32);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void sparse_file(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

test::FakeTime& fake_time() {
  static test::FakeTime t;
  return t;
}

AppStateOptions fake_clock_options() {
  AppStateOptions o;
  // Only the monotonic clock is faked: signatures are dated by the real one.
  o.clocks.monotonic = fake_time().monotonic();
  return o;
}

const test::TestPhone kViewOnly{"phone-view-only", 51, [](DevicePermissions& p) {
                                  p.role = Role::kView;
                                  p.canCreate = p.canWriteFiles = p.canGit = p.canCapture = false;
                                  p.canKill = p.canPreview = p.canReadHistory = p.canPush = false;
                                }};

TEST(ParseDownloadRange, AcceptsPlainDigitsOnly) {
  struct Case {
    std::optional<std::string> offset, length;
    std::optional<DownloadRange> want;
    const char* error;
  } cases[] = {
      {std::nullopt, std::nullopt, DownloadRange{0, kMiB}, nullptr},
      {"1048576", "5000000", DownloadRange{kMiB, 5000000}, nullptr},
      {"0", "18446744073709551615", DownloadRange{0, UINT64_MAX}, nullptr},
      {"007", "1", DownloadRange{7, 1}, nullptr},
      {"-1", std::nullopt, std::nullopt, "invalid offset"},
      {"+1", std::nullopt, std::nullopt, "invalid offset"},
      {" 1", std::nullopt, std::nullopt, "invalid offset"},
      {"1a", std::nullopt, std::nullopt, "invalid offset"},
      {"", std::nullopt, std::nullopt, "invalid offset"},
      {"18446744073709551616", std::nullopt, std::nullopt, "invalid offset"},
      {"1", "0", std::nullopt, "invalid length"},
      {"1", "", std::nullopt, "invalid length"},
      {"1", "1.0", std::nullopt, "invalid length"},
      {"x", "0", std::nullopt, "invalid offset"},
  };
  for (const auto& c : cases) {
    auto r = parse_download_range(c.offset, c.length);
    if (c.want) {
      ASSERT_TRUE(r) << c.offset.value_or("-") << " " << c.length.value_or("-");
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.offset.value_or("-") << " " << c.length.value_or("-");
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(NoteDownload, OneAuditPerDownloadOnTheMonotonicClock) {
  RecentDownloads table;
  test::FakeTime t;
  DownloadChunk chunk{OwnedBytes::for_overwrite(kMiB), "v1", 3000000};
  const DownloadChunk tail{OwnedBytes::for_overwrite(902848), "v1", 3000000};
  auto note = [&](std::uint64_t offset, const DownloadChunk& c) {
    return note_download(table, "phone", "t1", "b.bin", c, offset, t.mono());
  };
  EXPECT_TRUE(note(0, chunk));
  EXPECT_FALSE(note(0, chunk));  // the same first chunk again
  EXPECT_FALSE(note(kMiB, chunk));
  EXPECT_FALSE(note(2 * kMiB, tail));
  EXPECT_TRUE(note(0, chunk));  // a new pass after the end
  EXPECT_FALSE(note(kMiB, chunk));
  t.advance(std::chrono::seconds(899));
  EXPECT_FALSE(note(2 * kMiB, tail));
  t.advance(std::chrono::seconds(900));
  EXPECT_TRUE(note(kMiB, chunk));  // the mark expired
  // Another version, actor, session or path is another download.
  chunk.version = "v2";
  EXPECT_TRUE(note_download(table, "phone", "t1", "b.bin", chunk, kMiB, t.mono()));
  EXPECT_TRUE(note_download(table, "other", "t1", "b.bin", chunk, kMiB, t.mono()));
  EXPECT_TRUE(note_download(table, "phone", "t2", "b.bin", chunk, kMiB, t.mono()));
  EXPECT_TRUE(note_download(table, "phone", "t1", "c.bin", chunk, kMiB, t.mono()));
}

TEST(NoteDownload, HoldsAtMost256MarksAndDropsTheEarliest) {
  RecentDownloads table;
  test::FakeTime t;
  DownloadChunk chunk{OwnedBytes::for_overwrite(1), "v", 100};
  for (int i = 0; i < 256; ++i) {
    // The first key is touched last, so the second is the earliest.
    t.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(note_download(table, "a", "s", "p" + std::to_string(i), chunk, 1, t.mono()));
  }
  t.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(note_download(table, "a", "s", "p0", chunk, 1, t.mono()));
  t.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(note_download(table, "a", "s", "new", chunk, 1, t.mono()));
  EXPECT_EQ(table.marks.size(), 256u);
  // p1 went, and only p1.
  EXPECT_FALSE(note_download(table, "a", "s", "p0", chunk, 1, t.mono()));
  EXPECT_FALSE(note_download(table, "a", "s", "p2", chunk, 1, t.mono()));
  EXPECT_FALSE(note_download(table, "a", "s", "p255", chunk, 1, t.mono()));
  EXPECT_EQ(table.marks.size(), 256u);
  EXPECT_TRUE(note_download(table, "a", "s", "p1", chunk, 1, t.mono()));
}

class Downloads : public test::FilesHarness {
 protected:
  Downloads() : FilesHarness({kViewOnly}, fake_clock_options()) {
    w_ = make_folder("w");
    content_ = pattern(3000000);
    test::put_file(at("b.bin"), content_);
    start_session("t1", {w_});
  }
  std::string at(const std::string& name) const { return w_ + "/" + name; }
  HttpResponse get(const std::string& query, const test::TestPhone& p = kFullPhone) {
    return phone(p, "GET", "/fs/download?session=t1&" + query);
  }
  static std::string header(const HttpResponse& r, std::string_view name) {
    auto v = r.header(name);
    return v ? std::string(*v) : "(none)";
  }
  std::string w_;
  std::string content_;
};

TEST_F(Downloads, ChunksComeWithTheFilesSizeAndVersion) {
  auto r = get("path=b.bin");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body_view(), content_.substr(0, kMiB));
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"content-disposition", "attachment"},
                           {"x-content-type-options", "nosniff"},
                           {"cache-control", "no-store"},
                           {"x-file-size", "3000000"},
                           {"x-file-version", expected_version(at("b.bin"))}}));

  struct Case {
    const char* query;
    std::uint64_t from, count;
  } cases[] = {
      {"path=b.bin&offset=1048576&length=5000000", kMiB, kMiB},
      {"path=b.bin&offset=2097152", 2 * kMiB, 902848},
      {"path=b.bin&offset=3000000", 0, 0},
      {"path=b.bin&offset=9999999", 0, 0},
      {"path=b.bin&length=10", 0, 10},
      {"path=b.bin&length=18446744073709551615", 0, kMiB},
      {"offset=5&path=%2Fb.bin&length=3", 5, 3},
  };
  for (const auto& c : cases) {
    auto chunk = get(c.query);
    ASSERT_EQ(chunk.status, 200u) << c.query << chunk.body;
    EXPECT_EQ(chunk.body_view(), content_.substr(c.from, c.count)) << c.query;
    EXPECT_EQ(header(chunk, "x-file-size"), "3000000") << c.query;
  }
}

TEST_F(Downloads, RangesThatDoNotFitAreRefused) {
  for (const char* offset : {"-1", "%2B1", "+1", "%201", "1a", "", "18446744073709551616"}) {
    auto r = get(std::string("path=b.bin&offset=") + offset);
    EXPECT_EQ(r.status, 400u) << offset;
    EXPECT_EQ(r.body, R"({"error":"invalid offset"})") << offset;
  }
  for (const char* length : {"0", ""}) {
    auto r = get(std::string("path=b.bin&length=") + length);
    EXPECT_EQ(r.status, 400u) << length;
    EXPECT_EQ(r.body, R"({"error":"invalid length"})") << length;
  }
  auto twice = get("path=b.bin&offset=1&offset=2");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kFsDownload).empty());
}

TEST_F(Downloads, FilesUpToTwoGibibytesCanBeDownloaded) {
  sparse_file(at("two-gib"), 2147483648ull);
  sparse_file(at("too-big"), 2147483649ull);
  auto ok = get("path=two-gib");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body_view(), std::string(kMiB, '\0'));
  EXPECT_EQ(header(ok, "x-file-size"), "2147483648");
  auto big = get("path=too-big");
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, R"({"error":"file too large"})");
}

TEST_F(Downloads, OnlyRegularFilesInsideTheFolderAreServed) {
  fs::create_directories(at("folder"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/etc/passwd", at("passwd").c_str()), 0);
  ASSERT_EQ(::symlink("b.bin", at("inside").c_str()), 0);
  for (const char* path : {"folder", "missing", "pipe", "passwd", ""}) {
    auto r = get(std::string("path=") + path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, R"({"error":"not found"})") << path;
  }
  auto inside = get("path=inside&length=10");
  EXPECT_EQ(inside.status, 200u);
  EXPECT_EQ(inside.body_view(), content_.substr(0, 10));

  start_session("two", {make_folder("a/app"), make_folder("b/app")});
  auto two = phone(kFullPhone, "GET", "/fs/download?session=two");
  EXPECT_EQ(two.status, 400u);
  EXPECT_EQ(two.body, R"({"error":"path required"})");
}

TEST_F(Downloads, AFileThatChangesWhileReadIsTold) {
  auto first = get("path=b.bin");
  test::put_file(at("b.bin"), content_ + "more");
  auto second = get("path=b.bin&offset=1048576");
  EXPECT_NE(header(second, "x-file-version"), header(first, "x-file-version"));
  EXPECT_EQ(header(second, "x-file-size"), "3000004");

  {
    test::ScopedHook hook("download: before the data read",
                    [this] { ASSERT_EQ(::truncate(at("b.bin").c_str(), 10), 0); });
    auto shrunk = get("path=b.bin");
    EXPECT_EQ(shrunk.status, 409u);
    EXPECT_EQ(shrunk.body, R"({"error":"conflict: file changed on disk"})");
  }
  test::put_file(at("b.bin"), content_);
  {
    test::ScopedHook hook("download: before the data read", [this] {
      struct timespec times[2] = {{1, 0}, {1, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, at("b.bin").c_str(), times, 0), 0);
    });
    EXPECT_EQ(get("path=b.bin").status, 409u);
  }
  test::put_file(at("other.bin"), "other");
  {
    test::ScopedHook hook("download: after the path is resolved", [this] {
      fs::remove(at("b.bin"));
      ASSERT_EQ(::symlink(at("other.bin").c_str(), at("b.bin").c_str()), 0);
    });
    auto swapped = get("path=b.bin");
    EXPECT_EQ(swapped.status, 404u);
    EXPECT_EQ(swapped.body, R"({"error":"not found"})");
  }
  // Another plain file renamed over the path after it was resolved: only
  // the file the guard examined is ever read.
  fs::remove(at("b.bin"));
  test::put_file(at("b.bin"), content_);
  test::put_file(at("other.bin"), "other");
  {
    test::ScopedHook hook("download: after the path is resolved",
                          [this] { fs::rename(at("other.bin"), at("b.bin")); });
    auto replaced = get("path=b.bin");
    EXPECT_EQ(replaced.status, 404u);
    EXPECT_EQ(replaced.body, R"({"error":"not found"})");
  }
  test::put_file(at("b.bin"), content_);
  // The first chunk, and the first of the appended file's new version.
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsDownload).size(), 2u);
}

TEST_F(Downloads, ADownloadInChunksIsAuditedOnce) {
  for (const char* offset : {"0", "1048576", "2097152"})
    ASSERT_EQ(get(std::string("path=b.bin&offset=") + offset).status, 200u);
  auto audits = test::audit_entries_of(AuditKind::kFsDownload);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].detail, (Json{{"bytes", 3000000}, {"path", "b.bin"}}));
  EXPECT_EQ(audits[0].actor, kFullPhone.id);
  EXPECT_EQ(audits[0].role, "full");
  EXPECT_EQ(audits[0].session, "t1");

  get("path=b.bin");  // a new pass after the last chunk
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsDownload).size(), 2u);
  get("path=b.bin");  // the same first chunk again
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsDownload).size(), 2u);
  fake_time().advance(std::chrono::seconds(900));
  get("path=b.bin&offset=1048576");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsDownload).size(), 3u);
  test::put_file(at("b.bin"), content_ + "!");  // a new version
  get("path=b.bin&offset=1048576");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsDownload).size(), 4u);

  // A view-only device downloads, audited with its role; HEAD counts too.
  auto view = phone(kViewOnly, "HEAD", "/fs/download?session=t1&path=b.bin");
  EXPECT_EQ(view.status, 200u);
  EXPECT_TRUE(view.body_view().empty());
  audits = test::audit_entries_of(AuditKind::kFsDownload);
  ASSERT_EQ(audits.size(), 5u);
  EXPECT_EQ(audits[4].actor, kViewOnly.id);
  EXPECT_EQ(audits[4].role, "view");
  // Refused and failed requests write nothing.
  get("path=missing");
  get("path=b.bin&offset=x");
  phone(test::kNoBrowsePhone, "GET", "/fs/download?session=t1&path=b.bin");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsDownload).size(), 5u);
}

// Each request thread says who it is; the hold hook notes who reads.
thread_local int t_request = -1;

struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> entered;  // request numbers, in the order their reads began
  std::size_t released = 0;
  bool open = false;

  void hold() {
    std::unique_lock lock(mu);
    const std::size_t mine = entered.size();
    entered.push_back(t_request);
    cv.notify_all();
    cv.wait(lock, [&] { return open || released > mine; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return entered.size();
  }
  void release_one() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(Downloads, EightReadAtOnceAndTheRestWaitInTurn) {
  Holds holds;
  test::ScopedHook hook("download: before the data read", [&] { holds.hold(); });
  std::mutex mu;
  std::vector<std::pair<int, unsigned>> answers;
  std::vector<std::jthread> requests;
  test::OnExit release_requests([&] { holds.release_all(); });
  auto start = [&](int n) {
    requests.emplace_back([&, n] {
      t_request = n;
      auto r = get("path=b.bin&length=10");
      std::lock_guard lock(mu);
      answers.emplace_back(n, r.status);
    });
  };
  for (int n = 0; n < 8; ++n) start(n);
  ASSERT_TRUE(test::wait_until([&] { return holds.count() == 8; }));
  // Twelve more ask one after another and wait.
  for (int n = 8; n < 20; ++n) {
    start(n);
    ASSERT_TRUE(test::wait_until(
        [&] { return state_->download_permits.waiting() == static_cast<std::size_t>(n - 7); }));
  }
  EXPECT_EQ(holds.count(), 8u);
  // The rest of the daemon answers meanwhile.
  EXPECT_EQ(anonymous("GET", "/health").status, 200u);
  test::put_file(at("a.txt"), "hello");
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/read?session=t1&path=a.txt").status, 200u);

  // Each finished read lets the next in line in, in the order they asked.
  for (std::size_t k = 1; k <= 12; ++k) {
    holds.release_one();
    ASSERT_TRUE(test::wait_until([&] { return holds.count() == 8 + k; })) << k;
  }
  holds.release_all();
  for (auto& t : requests) t.join();
  std::vector<int> waited(holds.entered.begin() + 8, holds.entered.end());
  EXPECT_EQ(waited, (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  for (const auto& [n, status] : answers) EXPECT_EQ(status, 200u) << n;
}

TEST_F(Downloads, ShuttingDownEndsEveryWait) {
  Holds holds;
  test::ScopedHook hook("download: before the data read", [&] { holds.hold(); });
  std::mutex mu;
  std::vector<HttpResponse> refused;
  std::vector<std::jthread> requests;
  test::OnExit release_requests([&] { holds.release_all(); });
  for (int n = 0; n < 11; ++n)
    requests.emplace_back([&, n] {
      t_request = n;
      auto r = get("path=b.bin&length=10");
      if (r.status != 200) {
        std::lock_guard lock(mu);
        refused.push_back(r);
      }
    });
  ASSERT_TRUE(test::wait_until(
      [&] { return holds.count() == 8 && state_->download_permits.waiting() == 3; }));
  state_->shutdown.set();
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mu);
    return refused.size() == 3;
  }));
  holds.release_all();
  for (auto& t : requests) t.join();
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"shutting down"})");
  }
  EXPECT_EQ(get("path=b.bin").body, R"({"error":"shutting down"})");
}

}  // namespace
}  // namespace quarlo
