// A NUL byte in a path a phone sends: the system would read the path only
// up to it, and so act on another file than the one named ("keep.txt\0.bak"
// is "keep.txt"). Every route that takes a path or a file name refuses it
// with its own answer for a path it cannot use, touches no file and writes
// no audit entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "files/uploads.h"
#include "support/audit_entries.h"
#include "support/files_harness.h"
#include "support/git_fixture.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Every file under the folders, with its content and time.
using Snapshot = std::map<std::string, std::pair<std::string, fs::file_time_type>>;
Snapshot snapshot(const std::vector<std::string>& folders) {
  Snapshot s;
  for (const auto& folder : folders) {
    if (!fs::exists(folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      s[e.path()] = {test::file_text(e.path()), e.last_write_time()};
    }
  }
  return s;
}

class NulPaths : public test::FilesHarness {};

TEST_F(NulPaths, EveryPathTakingRouteRefusesANulAndTouchesNothing) {
  const std::string w = fs::canonical(make_folder("w")).string();
  test::GitEnv git_env;
  test::git_init(w);
  for (const char* name : {"a", "f.txt", "keep.txt", "x"}) test::put_file(w + "/" + name, "before\n");
  test::git_commit_all(w, "first");
  test::put_file(w + "/a", "changed\n");
  start_session("n", {w});
  // An upload stored as "a", which a name cut at its NUL would name.
  const std::string uploads = uploads_dir() + "/n";
  fs::create_directories(uploads);
  test::put_file(uploads + "/a", "uploaded\n");

  struct Case {
    std::string method;
    std::string target;
    std::optional<Json> body;
    unsigned status;
    std::string error;
  };
  const std::string nul("a\0b", 3);
  const std::vector<Case> cases = {
      {"GET", "/fs/list?session=n&path=a%00b", {}, 404, "not found"},
      {"GET", "/fs/read?session=n&path=a%00b", {}, 404, "not found"},
      {"GET", "/fs/raw?session=n&path=a%00b", {}, 404, "not found"},
      {"GET", "/fs/download?session=n&path=a%00b", {}, 404, "not found"},
      {"POST", "/fs/write", Json{{"session", "n"}, {"path", nul}, {"content", "x"}}, 404, "not found"},
      {"POST", "/fs/write",
       Json{{"session", "n"}, {"path", std::string("f.txt\0/../../x", 14)}, {"content", "x"}}, 404,
       "not found"},
      {"DELETE", "/fs/file?session=n&path=a%00b", {}, 404, "not found"},
      {"DELETE", "/fs/file?session=n&path=keep.txt%00.bak", {}, 404, "not found"},
      {"POST", "/fs/upload?session=n&name=a%00b", {}, 404, "not found"},
      {"DELETE", "/fs/uploads?session=n&name=a%00b", {}, 404, "not found"},
      {"GET", "/fs/changes?session=n&path=a%00b", {}, 404, "not found"},
      {"GET", "/fs/diff?session=n&path=a%00b", {}, 404, "not found"},
      {"GET", "/git/info?session=n&path=a%00b", {}, 404, "not found"},
      {"POST", "/git/commit", Json{{"session", "n"}, {"path", nul}, {"message", "m"}}, 404, "not found"},
      {"POST", "/git/commit", Json{{"session", "n"}, {"files", {nul}}, {"message", "m"}}, 400,
       nul + ": file not found"},
      {"POST", "/git/discard", Json{{"session", "n"}, {"path", nul}}, 404, "not found"},
      {"POST", "/git/discard", Json{{"session", "n"}, {"files", {nul}}}, 400, nul + ": file not found"},
      {"GET", "/fs/dirs?path=" + w + "%2Fa%00b", {}, 404, "folder does not exist"},
  };
  const std::vector<std::string> watched = {w, uploads_dir()};
  const Snapshot before = snapshot(watched);
  const auto audited = test::all_audit_entries().size();
  for (const auto& c : cases) {
    HttpResponse r;
    if (c.target.starts_with("/fs/upload?"))
      r = phone_bytes(test::kFullPhone, c.method, c.target, "uploaded bytes", std::nullopt);
    else
      r = phone(test::kFullPhone, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.target;
  }
  // The administrator's removal of uploads takes the same names.
  auto admin_removal = admin("DELETE", "/admin/uploads?session=n&name=a%00b");
  EXPECT_EQ(admin_removal.status, 404u) << admin_removal.body;
  EXPECT_EQ(error_of(admin_removal), "not found");

  EXPECT_EQ(snapshot(watched), before) << "a file was touched";
  EXPECT_EQ(test::all_audit_entries().size(), audited) << "an action that did not happen was audited";
}

}  // namespace
}  // namespace quarlo
