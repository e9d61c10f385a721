// GET /fs/list and GET /fs/dirs through the in-process router with real
// session hosts: the listing's exact shape, the file request context's
// refusals in their order, sessions with several folders, and the folder
// picker's rules.
#include "files/file_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "auth/request_auth.h"
#include "foundation/home.h"
#include "lib/files.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/size_pins.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/audit_entries.h"
#include "support/files_harness.h"
#include "support/git_fixture.h"
#include "support/http_client.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;
using test::kFullPhone;

std::vector<std::string> keys_in_order(const std::string& body) {
  const OrderedJson parsed = OrderedJson::parse(body);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// Counts every question to the session hosts, passing it on.
class CountingPins final : public SessionDevicePins {
 public:
  explicit CountingPins(std::shared_ptr<SessionDevicePins> inner) : inner_(std::move(inner)) {}
  bool session_refuses_all_devices(std::string_view id) const override {
    ++calls;
    return inner_->session_refuses_all_devices(id);
  }
  bool device_admitted_by_pin(std::string_view id,
                              const std::optional<std::string>& device) const override {
    ++calls;
    return inner_->device_admitted_by_pin(id, device);
  }
  bool device_passes_pin_cached(std::string_view id,
                                const std::optional<std::string>& device) const override {
    ++calls;
    return inner_->device_passes_pin_cached(id, device);
  }
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<SessionDevicePins> inner_;
};

class CountingLookup final : public SessionLookup {
 public:
  explicit CountingLookup(std::shared_ptr<SessionLookup> inner) : inner_(std::move(inner)) {}
  std::optional<std::vector<std::string>> live_session_roots(std::string_view id) const override {
    ++calls;
    return inner_->live_session_roots(id);
  }
  PinAndRoots pin_and_live_roots(std::string_view id,
                                 const std::optional<std::string>& device) const override {
    ++calls;
    return inner_->pin_and_live_roots(id, device);
  }
  std::optional<std::vector<std::string>> live_session_ids() const override {
    ++calls;
    return inner_->live_session_ids();
  }
  std::vector<std::string> saved_session_ids() const override {
    ++calls;
    return inner_->saved_session_ids();
  }
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<SessionLookup> inner_;
};

// Sees only ~/a among the folders.
const test::TestPhone kScopedPhone{"phone-scoped", 41, [](DevicePermissions& p) {
                                     p.allowedRoots = std::vector<std::string>{
                                         fs::canonical(home_dir()).string() + "/a"};
                                   }};
// May create sessions, but as role operate.
const test::TestPhone kOperateCreator{"phone-operate-create", 42, [](DevicePermissions& p) {
                                        p.role = Role::kOperate;
                                        p.canCreate = true;
                                      }};

class FileRoutes : public test::FilesHarness {
 protected:
  FileRoutes() : FilesHarness({kScopedPhone, kOperateCreator}) {
    home_canon_ = fs::canonical(home()).string();
  }
  std::string home_canon_;
};

TEST_F(FileRoutes, AListingShowsEveryEntryInItsOrderWithExactlyItsKeys) {
  const std::string w = make_folder("w");
  fs::create_directories(w + "/sub/deeper");
  test::put_file(w + "/a.txt", "hello");
  test::put_file(w + "/sub/inner.txt", "x");
  ASSERT_EQ(::symlink("/etc", (w + "/out").c_str()), 0);
  test::put_file(w + "/bad\xff", "b");
  test::put_file(w + "/q\"\\\x01\x1f\t\xc3\xa9", std::string(1234567, 'z'));
  start_session("t1", {w});

  auto r = phone(kFullPhone, "GET", "/fs/list?session=t1");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(keys_in_order(r.body), (std::vector<std::string>{"cwd", "entries", "path"}));
  const Json body = body_of(r);
  // Byte for byte what the JSON library writes of the same value: no
  // spaces, keys in byte order, its escapes and its numbers.
  EXPECT_EQ(r.body, json::dump(body));
  EXPECT_EQ(body["cwd"], w);
  EXPECT_EQ(body["path"], "");
  std::vector<std::string> names;
  for (const auto& e : body["entries"]) {
    names.push_back(e["name"]);
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"mtime", "name", "size", "type"}));
    EXPECT_TRUE(e["mtime"].is_number_unsigned());
    EXPECT_TRUE(e["size"].is_number_unsigned());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt", "bad\xEF\xBF\xBD", "out",
                                              "q\"\\\x01\x1f\t\xc3\xa9"}));
  const auto& entries = body["entries"];
  EXPECT_EQ(entries[4]["size"], 1234567);
  EXPECT_EQ(entries[0]["type"], "dir");
  EXPECT_EQ(entries[1]["type"], "file");
  EXPECT_EQ(entries[1]["size"], 5);
  // The link itself: a "file" with the link's size, "/etc" being 4 bytes.
  EXPECT_EQ(entries[3]["type"], "file");
  EXPECT_EQ(entries[3]["size"], 4);
  struct stat st {};
  ASSERT_EQ(::stat((w + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(entries[1]["mtime"], static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000);

  auto sub = phone(kFullPhone, "GET", "/fs/list?session=t1&path=%2Fsub");
  ASSERT_EQ(sub.status, 200u) << sub.body;
  EXPECT_EQ(body_of(sub)["path"], "/sub");
  EXPECT_EQ(body_of(sub)["entries"][0]["name"], "deeper");
  EXPECT_EQ(body_of(sub)["entries"][1]["name"], "inner.txt");
  for (const char* path : {"out", "..%2F..", "a.txt", "missing", "sub%2F..%2F..%2F.."}) {
    auto refused = phone(kFullPhone, "GET", std::string("/fs/list?session=t1&path=") + path);
    EXPECT_EQ(refused.status, 404u) << path;
    EXPECT_EQ(refused.body, R"({"error":"not found"})") << path;
  }
}

TEST_F(FileRoutes, ASessionInHomeNeverShowsTheDataDirectory) {
  test::put_file(home() + "/.bashrc", "# shell");
  // The admin token in force, so the daemon's pick-up of a rotated token
  // file changes nothing here.
  test::put_file(home() + "/.quarlo/token", state_->auth.admin_token());
  ASSERT_EQ(::symlink((home() + "/.quarlo").c_str(), (home() + "/dd").c_str()), 0);
  start_session("t1", {home()});
  auto r = phone(kFullPhone, "GET", "/fs/list?session=t1");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::vector<std::string> names;
  const Json body = body_of(r);
  for (const auto& e : body["entries"]) names.push_back(e["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), ".bashrc"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "dd"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), ".quarlo"), names.end());
  for (const char* path : {"dd", "dd%2Ftoken", ".quarlo", ".quarlo%2F"}) {
    auto refused = phone(kFullPhone, "GET", std::string("/fs/list?session=t1&path=") + path);
    EXPECT_EQ(refused.status, 404u) << path;
    EXPECT_EQ(error_of(refused), "not found") << path;
  }
}

TEST_F(FileRoutes, TheContextRefusesInItsOrder) {
  const std::string w = make_folder("w");
  start_session("t1", {w});
  start_session("pinned", {w}, std::vector<std::string>{kFullPhone.id});
  auto pins = std::make_shared<CountingPins>(state_->device_pins);
  auto lookup = std::make_shared<CountingLookup>(state_->session_lookup);
  state_->device_pins = pins;
  state_->session_lookup = lookup;

  // Ids that cannot be sessions are not even asked about.
  for (const std::string& id : {std::string("x.y"), std::string(65, 'a'), std::string()}) {
    auto r = phone(kFullPhone, "GET", "/fs/list?session=" + id);
    EXPECT_EQ(r.status, 404u) << id;
    EXPECT_EQ(r.body, R"({"error":"not found"})");
  }
  EXPECT_EQ(pins->calls, 0);
  EXPECT_EQ(lookup->calls, 0);

  struct Case {
    const test::TestPhone& phone;
    const char* session;
    unsigned status;
    const char* error;
  } cases[] = {
      {test::kOtherPhone, "pinned", 404, "not found"},
      {test::kNoSessionsPhone, "t1", 403, "role: session not permitted"},
      {test::kNoBrowsePhone, "t1", 403, "role: file browsing not permitted"},
      // The pin comes before the browsing permission.
      {test::kNoBrowsePhone, "pinned", 404, "not found"},
      {test::kViewPhone, "t1", 200, nullptr},
      {test::kOperatePhone, "t1", 200, nullptr},
      {kFullPhone, "pinned", 200, nullptr},
      {kFullPhone, "never-started", 404, "not found"},
      // No host holds a pin for it: the permissions are still asked first.
      {test::kNoBrowsePhone, "never-started", 403, "role: file browsing not permitted"},
  };
  for (const auto& c : cases) {
    auto r = phone(c.phone, "GET", std::string("/fs/list?session=") + c.session);
    EXPECT_EQ(r.status, c.status) << c.phone.id << " " << c.session << ": " << r.body;
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.phone.id << " " << c.session;
    }
  }

  // The allowed folders are read afresh at every request.
  const std::string elsewhere = make_folder("elsewhere");
  {
    test::ScopedEnv roots("QUARLO_ALLOWED_ROOTS", elsewhere);
    auto r = phone(kFullPhone, "GET", "/fs/list?session=t1");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(error_of(r), "this session's folder is outside the allowed folders");
  }
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/list?session=t1").status, 200u);

  // The folder removed under the living session.
  fs::remove_all(w);
  auto gone = phone(kFullPhone, "GET", "/fs/list?session=t1");
  EXPECT_EQ(gone.status, 500u);
  EXPECT_EQ(error_of(gone), "No such file or directory");

  // An ended session.
  ASSERT_EQ(admin("DELETE", "/admin/sessions/t1").status, 200u);
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/list?session=t1").status, 404u);
}

TEST_F(FileRoutes, QueriesThatDoNotFitAndMissingCredentialsAreRefusedFirst) {
  for (const char* target : {"/fs/list", "/fs/list?path=a", "/fs/list?session=a&session=b"}) {
    auto r = phone(kFullPhone, "GET", target);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_EQ(r.content_type.substr(0, 10), "text/plain") << target;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/list?session=a").status, 404u);
  for (const char* target : {"/fs/list?session=t1", "/fs/dirs"}) {
    auto r = anonymous("GET", target);
    EXPECT_EQ(r.status, 401u) << target;
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
  }
  // The device signs the target as sent, query included.
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/list?session=t1", std::nullopt, "/fs/list").status, 401u);
}

TEST_F(FileRoutes, ASessionWithSeveralFoldersListsThemByLabel) {
  const std::string a = make_folder("a/app");
  const std::string b = make_folder("b/app");
  test::put_file(b + "/second.txt", "2");
  start_session("t1", {a, b});

  for (const char* path : {"", "&path=", "&path=%2F", "&path=%2F%2F"}) {
    auto r = phone(kFullPhone, "GET", std::string("/fs/list?session=t1") + path);
    ASSERT_EQ(r.status, 200u) << path << r.body;
    EXPECT_EQ(keys_in_order(r.body), (std::vector<std::string>{"cwd", "entries", "virtual"}));
    const Json body = body_of(r);
    EXPECT_EQ(body["cwd"], "");
    EXPECT_EQ(body["virtual"], true);
    ASSERT_EQ(body["entries"].size(), 2u);
    EXPECT_EQ(body["entries"][0]["name"], "app");
    EXPECT_EQ(body["entries"][1]["name"], "app-2");
    struct stat st {};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(body["entries"][1]["type"], "dir");
    EXPECT_EQ(body["entries"][1]["size"], static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(body["entries"][1]["mtime"],
              static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000);
  }
  auto second = phone(kFullPhone, "GET", "/fs/list?session=t1&path=app-2%2F");
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(body_of(second)["cwd"], b);
  EXPECT_EQ(body_of(second)["path"], "");
  EXPECT_EQ(body_of(second)["entries"][0]["name"], "second.txt");
  EXPECT_EQ(phone(kFullPhone, "GET", "/fs/list?session=t1&path=nope%2Fx").status, 404u);

  // A device limited to ~/a sees only the first folder.
  auto scoped = phone(kScopedPhone, "GET", "/fs/list?session=t1");
  ASSERT_EQ(scoped.status, 200u) << scoped.body;
  ASSERT_EQ(body_of(scoped)["entries"].size(), 1u);
  EXPECT_EQ(body_of(scoped)["entries"][0]["name"], "app");
  auto outside = phone(kScopedPhone, "GET", "/fs/list?session=t1&path=app-2%2Fx");
  EXPECT_EQ(outside.status, 403u);
  EXPECT_EQ(error_of(outside), "this session's folder is outside the allowed folders");
}

TEST_F(FileRoutes, TheFolderPickerListsSubfoldersInItsOrder) {
  const std::string w = make_folder("pick");
  for (const char* d : {"B", "a", "A", ".hidden", "c"}) fs::create_directories(w + "/" + d);
  fs::create_directories(w + "/bad\xff");
  test::put_file(w + "/file.txt", "not a folder");
  const std::string inside = make_folder("pick/c/target");
  const std::string outside = make_folder("elsewhere");
  ASSERT_EQ(::symlink(inside.c_str(), (w + "/to-inside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (w + "/to-outside").c_str()), 0);

  auto names_of = [](const HttpResponse& r) {
    std::vector<std::string> names;
    const Json body = body_of(r);
    for (const auto& d : body["dirs"]) names.push_back(d["name"]);
    return names;
  };
  auto r = phone(kFullPhone, "GET", "/fs/dirs?path=" + w + "&hidden=1");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(keys_in_order(r.body), (std::vector<std::string>{"path", "parent", "dirs"}));
  EXPECT_EQ(body_of(r)["path"], w);
  EXPECT_EQ(body_of(r)["parent"], home_canon_);
  // Without allowed folders every folder counts as inside.
  EXPECT_EQ(names_of(r), (std::vector<std::string>{".hidden", "A", "a", "B", "c", "to-inside",
                                                   "to-outside"}));
  EXPECT_EQ(body_of(r)["dirs"][5]["path"], w + "/to-inside");
  EXPECT_EQ(keys_in_order(OrderedJson::parse(r.body)["dirs"][0].dump()),
            (std::vector<std::string>{"name", "path"}));

  struct Hidden {
    const char* query;
    bool shown;
  } hidden[] = {{"&hidden=1", true}, {"&hidden=true", true}, {"&hidden=yes", false},
                {"&hidden=True", false}, {"", false}};
  for (const auto& h : hidden) {
    auto listed = names_of(phone(kFullPhone, "GET", "/fs/dirs?path=" + w + h.query));
    EXPECT_EQ(listed.front() == ".hidden", h.shown) << h.query;
  }

  auto operate = phone(kOperateCreator, "GET", "/fs/dirs?path=" + w);
  EXPECT_EQ(operate.status, 403u);
  EXPECT_EQ(error_of(operate), "role: cannot create sessions");

  // Bounded by the allowed folders.
  test::ScopedEnv roots("QUARLO_ALLOWED_ROOTS", w + ",/nowhere-at-all");
  auto bounded = phone(kFullPhone, "GET", "/fs/dirs?path=" + w + "&hidden=1");
  ASSERT_EQ(bounded.status, 200u) << bounded.body;
  EXPECT_EQ(body_of(bounded)["parent"], nullptr);
  EXPECT_EQ(names_of(bounded),
            (std::vector<std::string>{".hidden", "A", "a", "B", "c", "to-inside"}));
  auto first = phone(kFullPhone, "GET", "/fs/dirs");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(body_of(first)["path"], w);
  EXPECT_EQ(body_of(phone(kFullPhone, "GET", "/fs/dirs?path=" + w + "/c"))["parent"], w);
  auto out = phone(kFullPhone, "GET", "/fs/dirs?path=" + outside);
  EXPECT_EQ(out.status, 403u);
  EXPECT_EQ(error_of(out), "folder is outside the allowed folders");
  auto missing = phone(kFullPhone, "GET", "/fs/dirs?path=" + w + "/missing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(error_of(missing), "folder does not exist");
}

TEST_F(FileRoutes, TheFolderPickerSaysWhenAFolderCannotBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which reads every folder";
  const std::string w = make_folder("closed");
  ASSERT_EQ(::chmod(w.c_str(), 0), 0);
  auto closed = phone(kFullPhone, "GET", "/fs/dirs?path=" + w);
  ::chmod(w.c_str(), 0755);
  EXPECT_EQ(closed.status, 403u);
  EXPECT_EQ(error_of(closed), "this folder cannot be opened");
}

// ---- reading, showing, writing and deleting ----

const std::string kPngBytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);

class FileEditRoutes : public test::FilesHarness {
 protected:
  FileEditRoutes() {
    w_ = make_folder("w");
    start_session("t1", {w_});
  }
  std::string at(const std::string& name) const { return w_ + "/" + name; }
  HttpResponse write(const test::TestPhone& p, Json body) {
    return phone(p, "POST", "/fs/write", std::move(body));
  }
  std::string w_;
};

TEST_F(FileEditRoutes, ReadAnswersTheTextItsHashAndSize) {
  test::put_file(at("a.txt"), "hello");
  test::put_file(at("empty.txt"), "");
  auto r = phone(kFullPhone, "GET", "/fs/read?session=t1&path=a.txt");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"content":"hello","hash":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","path":"a.txt","size":5,"truncated":false})");
  auto empty = phone(kFullPhone, "GET", "/fs/read?session=t1&path=empty.txt");
  EXPECT_EQ(empty.body,
            R"({"content":"","hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","path":"empty.txt","size":0,"truncated":false})");

  std::string binary(9000, 'x');
  binary[8191] = '\0';
  test::put_file(at("b.bin"), binary);
  test::put_file(at("i.png"), kPngBytes);
  auto bin = phone(kFullPhone, "GET", "/fs/read?session=t1&path=b.bin");
  EXPECT_EQ(keys_in_order(bin.body), (std::vector<std::string>{"binary", "hash", "path", "size"}));
  EXPECT_EQ(body_of(bin)["binary"], true);
  EXPECT_EQ(body_of(bin)["size"], 9000);
  auto png = phone(kFullPhone, "GET", "/fs/read?session=t1&path=i.png");
  EXPECT_EQ(keys_in_order(png.body),
            (std::vector<std::string>{"binary", "hash", "mime", "path", "size"}));
  EXPECT_EQ(body_of(png)["mime"], "image/png");

  std::string longer(2097153, 'l');
  test::put_file(at("long.txt"), longer);
  auto lr = phone(kFullPhone, "GET", "/fs/read?session=t1&path=long.txt");
  ASSERT_EQ(lr.status, 200u);
  EXPECT_EQ(body_of(lr)["hash"], nullptr);
  EXPECT_EQ(body_of(lr)["truncated"], true);
  EXPECT_EQ(body_of(lr)["content"].get<std::string>().size(), 2097152u);

  fs::create_directories(at("folder"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  for (const char* path : {"folder", "missing", "pipe", "..%2F..%2Fetc%2Fpasswd"}) {
    auto refused = phone(kFullPhone, "GET", std::string("/fs/read?session=t1&path=") + path);
    EXPECT_EQ(refused.status, 404u) << path;
    EXPECT_EQ(refused.body, R"({"error":"not found"})") << path;
  }
}

TEST_F(FileEditRoutes, RawSendsRecognisedImagesWithExactlyTheirHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"p.png", kPngBytes, "image/png"},
      {"j.jpg", "\xFF\xD8\xFF\xE0jpeg", "image/jpeg"},
      {"g.gif", "GIF89a...", "image/gif"},
      {"b.bmp", "BM", "image/bmp"},
      {"i.ico", std::string("\0\0\x01\0icon", 8), "image/x-icon"},
      {"w.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
  };
  for (const auto& c : cases) {
    test::put_file(at(c.name), c.bytes);
    auto r = phone(kFullPhone, "GET", std::string("/fs/raw?session=t1&path=") + c.name);
    ASSERT_EQ(r.status, 200u) << c.name << r.body;
    EXPECT_EQ(r.body, c.bytes) << c.name;
    EXPECT_EQ(r.content_type, c.mime) << c.name;
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"X-Content-Type-Options", "nosniff"},
                             {"Content-Disposition", "inline"},
                             {"Cache-Control", "no-store"}}))
        << c.name;
  }
  test::put_file(at("t.txt"), "hello");
  test::put_file(at("one"), "B");
  test::put_file(at("ok.jpg"), "\xFF\xD8\xFF" + std::string(4194304 - 3, 'j'));
  test::put_file(at("big.jpg"), "\xFF\xD8\xFF" + std::string(5000000 - 3, 'j'));
  fs::create_directories(at("folder"));
  struct Refusal {
    const char* name;
    unsigned status;
    const char* body;
  } refusals[] = {{"t.txt", 415, R"({"error":"not an image"})"},
                  {"one", 415, R"({"error":"not an image"})"},
                  {"big.jpg", 413, R"({"error":"file too large"})"},
                  {"folder", 404, R"({"error":"not found"})"}};
  for (const auto& c : refusals) {
    auto r = phone(kFullPhone, "GET", std::string("/fs/raw?session=t1&path=") + c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  auto ok = phone(kFullPhone, "GET", "/fs/raw?session=t1&path=ok.jpg");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body.size(), 4194304u);
}

TEST_F(FileEditRoutes, WriteChecksTheBaseHashAndIsAudited) {
  test::put_file(at("a.txt"), "hello");
  const std::string hash = body_of(phone(kFullPhone, "GET", "/fs/read?session=t1&path=a.txt"))["hash"];
  const Json body = {{"session", "t1"}, {"path", "a.txt"}, {"content", "x"}, {"baseHash", hash}};
  auto r = write(kFullPhone, body);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"hash":"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881","ok":true,"size":1})");
  EXPECT_EQ(test::file_text(at("a.txt")), "x");
  auto again = write(kFullPhone, body);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"conflict: file changed on disk"})");
  for (const Json& base : {Json(""), Json("2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881")}) {
    Json b = body;
    b["baseHash"] = base;
    EXPECT_EQ(write(kFullPhone, b).status, 409u) << base;
  }
  // No base hash, or null: no check.
  for (const bool null_base : {true, false}) {
    Json b = {{"session", "t1"}, {"path", "/a.txt"}, {"content", "y"}};
    if (null_base) b["baseHash"] = nullptr;
    EXPECT_EQ(write(kFullPhone, b).status, 200u) << null_base;
  }
  EXPECT_EQ(test::file_text(at("a.txt")), "y");

  fs::create_directories(at("folder"));
  test::put_file(at("big.txt"), std::string(2097153, 'b'));
  struct Refusal {
    Json body;
    unsigned status;
  } refusals[] = {
      {{{"session", "t1"}, {"path", "new.txt"}, {"content", "z"}}, 404},
      {{{"session", "t1"}, {"path", "folder"}, {"content", "z"}}, 404},
      {{{"session", "t1"}, {"path", "big.txt"}, {"content", "z"}, {"baseHash", "abc"}}, 409},
  };
  for (const auto& c : refusals) EXPECT_EQ(write(kFullPhone, c.body).status, c.status) << c.body;
  EXPECT_FALSE(fs::exists(at("new.txt")));

  // The body reader's own refusals come before the handler.
  auto untyped = phone_bytes(kFullPhone, "POST", "/fs/write", body.dump(), std::nullopt);
  EXPECT_EQ(untyped.status, 415u);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
  auto no_content = write(kFullPhone, Json{{"session", "t1"}, {"path", "a.txt"}});
  EXPECT_EQ(no_content.status, 422u);
  EXPECT_TRUE(no_content.body.starts_with("Failed to deserialize the JSON body into the target type: "))
      << no_content.body;
  auto twice = phone_bytes(kFullPhone, "POST", "/fs/write",
                           R"({"session":"t1","path":"a.txt","content":"a","content":"b"})",
                           "application/json");
  EXPECT_EQ(twice.status, 422u);
  auto huge = write(kFullPhone, Json{{"session", "t1"}, {"path", "a.txt"},
                                     {"content", std::string(2097153, 'h')}});
  EXPECT_EQ(huge.status, 413u);
  EXPECT_EQ(huge.body, "Failed to buffer the request body: length limit exceeded");

  // One entry per successful write, with the path as sent.
  auto audits = test::audit_entries_of(AuditKind::kFsWrite);
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].actor, kFullPhone.id);
  EXPECT_EQ(audits[0].role, "full");
  EXPECT_EQ(audits[0].session, "t1");
  EXPECT_EQ(audits[0].detail, (Json{{"bytes", 1}, {"path", "a.txt"}}));
  EXPECT_EQ(audits[1].detail, (Json{{"bytes", 1}, {"path", "/a.txt"}}));
}

TEST_F(FileEditRoutes, HostileLinksNeverCarryAReadOrAWrite) {
  // The admin token in force, so the daemon's pick-up of a rotated token
  // file changes nothing here.
  test::put_file(home() + "/.quarlo/token", state_->auth.admin_token());
  ASSERT_EQ(::link((home() + "/.quarlo/token").c_str(), at("token").c_str()), 0);
  for (const char* route : {"/fs/read", "/fs/raw"})
    EXPECT_EQ(phone(kFullPhone, "GET", std::string(route) + "?session=t1&path=token").status, 404u)
        << route;
  EXPECT_EQ(write(kFullPhone, Json{{"session", "t1"}, {"path", "token"}, {"content", "x"}}).status, 404u);
  EXPECT_EQ(test::file_text(home() + "/.quarlo/token"), state_->auth.admin_token());

  // A link planted where the daemon's temporary file would once have gone.
  test::put_file(at("a.txt"), "mine");
  test::put_file(home() + "/victim", "keep");
  const std::string planted = at(".a.txt." + std::to_string(::getpid()) + ".tmp");
  ASSERT_EQ(::symlink((home() + "/victim").c_str(), planted.c_str()), 0);
  EXPECT_EQ(write(kFullPhone, Json{{"session", "t1"}, {"path", "a.txt"}, {"content", "new"}}).status,
            200u);
  EXPECT_EQ(test::file_text(home() + "/victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(planted));
}

TEST_F(FileEditRoutes, DeleteRemovesTheEntryItselfAndIsAudited) {
  test::put_file(at("a.txt"), "1");
  fs::create_directories(at("folder"));
  test::put_file(home() + "/outside.txt", "kept");
  ASSERT_EQ(::symlink((home() + "/outside.txt").c_str(), at("out").c_str()), 0);

  auto r = phone(kFullPhone, "DELETE", "/fs/file?session=t1&path=%2Fa.txt");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"bytes":1,"ok":true,"path":"a.txt"})");
  EXPECT_FALSE(fs::exists(at("a.txt")));
  auto folder = phone(kFullPhone, "DELETE", "/fs/file?session=t1&path=folder");
  EXPECT_EQ(folder.status, 400u);
  EXPECT_EQ(folder.body, R"({"error":"not a file: refusing to delete a directory"})");
  EXPECT_TRUE(fs::is_directory(at("folder")));
  EXPECT_EQ(phone(kFullPhone, "DELETE", "/fs/file?session=t1&path=out").status, 200u);
  EXPECT_FALSE(fs::is_symlink(at("out")));
  EXPECT_EQ(test::file_text(home() + "/outside.txt"), "kept");
  EXPECT_EQ(phone(kFullPhone, "DELETE", "/fs/file?session=t1&path=missing").status, 404u);

  auto audits = test::audit_entries_of(AuditKind::kFsDelete);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].detail, (Json{{"bytes", 1}, {"path", "a.txt"}}));
  EXPECT_EQ(audits[0].actor, kFullPhone.id);
  EXPECT_EQ(audits[0].role, "full");
  EXPECT_EQ(audits[0].session, "t1");
}

TEST_F(FileEditRoutes, EditingNeedsRoleFullAndTheFlagReadingDoesNot) {
  test::put_file(at("a.txt"), "hello");
  test::put_file(at("i.png"), kPngBytes);
  for (const auto* p : {&test::kOperatePhone, &test::kViewPhone}) {
    EXPECT_EQ(phone(*p, "GET", "/fs/read?session=t1&path=a.txt").status, 200u) << p->id;
    EXPECT_EQ(phone(*p, "GET", "/fs/raw?session=t1&path=i.png").status, 200u) << p->id;
    auto w = write(*p, Json{{"session", "t1"}, {"path", "a.txt"}, {"content", "x"}});
    EXPECT_EQ(w.status, 403u) << p->id;
    EXPECT_EQ(error_of(w), "role: file editing not permitted");
    auto d = phone(*p, "DELETE", "/fs/file?session=t1&path=a.txt");
    EXPECT_EQ(d.status, 403u) << p->id;
    EXPECT_EQ(error_of(d), "role: file editing not permitted");
  }
  EXPECT_EQ(test::file_text(at("a.txt")), "hello");
}

TEST_F(FileEditRoutes, TheWriteSwitchIsDecidedAtStart) {
  test::put_file(at("a.txt"), "hello");
  struct Case {
    std::optional<std::string> allow_write, allow_writes;
    bool writes;
  } cases[] = {{"false", std::nullopt, false}, {" off ", "no", false},
               {"false", "yes", true},        {"FALSE", std::nullopt, true},
               {std::nullopt, std::nullopt, true}};
  for (const auto& c : cases) {
    {
      test::ScopedEnv a("QUARLO_ALLOW_WRITE", c.allow_write);
      test::ScopedEnv b("QUARLO_ALLOW_WRITES", c.allow_writes);
      AppStateOptions options;
      options.settings = read_start_settings();
      restart(std::move(options));
    }
    auto w = write(kFullPhone, Json{{"session", "t1"}, {"path", "a.txt"}, {"content", "x"}});
    auto d = phone(kFullPhone, "DELETE", "/fs/file?session=t1&path=nothing-here");
    const std::string label = c.allow_write.value_or("(unset)") + "/" + c.allow_writes.value_or("(unset)");
    if (c.writes) {
      EXPECT_EQ(w.status, 200u) << label;
      EXPECT_EQ(d.status, 404u) << label;
    } else {
      EXPECT_EQ(w.status, 403u) << label;
      EXPECT_EQ(w.body, R"({"error":"writes are disabled"})") << label;
      EXPECT_EQ(d.body, R"({"error":"writes are disabled"})") << label;
    }
    // Reading is never switched off.
    EXPECT_EQ(phone(kFullPhone, "GET", "/fs/read?session=t1&path=a.txt").status, 200u) << label;
  }
  // Only the writes that passed were audited.
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsWrite).size(), 3u);
}

TEST_F(FileEditRoutes, ASessionWithTwoFoldersNeedsAPath) {
  const std::string a = make_folder("a/app");
  const std::string b = make_folder("b/app");
  start_session("two", {a, b});
  for (auto [method, target] : {std::pair{"GET", "/fs/read?session=two"},
                                {"GET", "/fs/raw?session=two&path=%2F"},
                                {"DELETE", "/fs/file?session=two"}}) {
    auto r = phone(kFullPhone, method, target);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_EQ(r.body, R"({"error":"path required"})") << target;
  }
  auto w = write(kFullPhone, Json{{"session", "two"}, {"path", ""}, {"content", "x"}});
  EXPECT_EQ(w.body, R"({"error":"path required"})");
  test::put_file(b + "/f.txt", "second");
  EXPECT_EQ(body_of(phone(kFullPhone, "GET", "/fs/read?session=two&path=app-2%2Ff.txt"))["content"],
            "second");
}

// The same routes from a real `quarlo server`, signed as a phone signs.
class FileRoutesDaemon : public testing::Test {
 protected:
  FileRoutesDaemon() {
    DeviceTable t;
    DeviceRecord r;
    r.id = kFullPhone.id;
    r.createdAt = "2026-01-01T00:00:00Z";
    r.publicKey = test::DeviceKey(kFullPhone.seed).public_text();
    t.devices[r.id] = r;
    EXPECT_TRUE(save_device_keys(t));
  }
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    env["SHELL"] = "/bin/sh";
    daemon_ = std::make_unique<test::DaemonProcess>(home_.path(),
                                                    test::DaemonProcess::Options{.env = env});
  }
  ~FileRoutesDaemon() override {
    for (const auto& s : list_native_sessions_or_empty()) (void)kill_session(size_pins(), s.id);
  }
  test::HttpReply admin(const std::string& method, const std::string& target,
                        std::optional<std::string> body = std::nullopt) {
    test::HttpCall c{.method = method, .target = target, .body = std::move(body)};
    c.headers = {{"Authorization", "Bearer " + daemon_->admin_token()}};
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    return test::http_call(daemon_->port(), c);
  }
  test::HttpReply phone(const std::string& target, const std::string& method = "GET",
                        std::optional<std::string> body = std::nullopt) {
    // POST routes sign their path alone, the others the target as sent.
    const std::string signed_path = body ? target.substr(0, target.find('?')) : target;
    test::HttpCall c{.method = method, .target = target, .body = std::move(body)};
    c.headers = test::DeviceKey(kFullPhone.seed)
                    .signed_headers(kFullPhone.id, method, signed_path, test::now_ms_text(),
                                    test::next_nonce());
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    return test::http_call(daemon_->port(), c);
  }

  test::TempHome home_;
  test::SettingsEnv settings_;
  std::unique_ptr<test::DaemonProcess> daemon_;
};

TEST_F(FileRoutesDaemon, APhoneListsASessionFolderAndPicksFolders) {
  start();
  const std::string w = fs::canonical(home_.path()).string() + "/w";
  fs::create_directories(w + "/sub");
  test::put_file(w + "/a.txt", "hello");
  test::put_file(home_.path() + "/.quarlo/keep", "x");
  ASSERT_EQ(::symlink((home_.path() + "/.quarlo").c_str(), (w + "/dd").c_str()), 0);
  auto started = admin("POST", "/admin/sessions", Json{{"id", "t1"}, {"cwd", w}}.dump());
  ASSERT_EQ(started.status, 201) << started.body;

  auto listed = phone("/fs/list?session=t1");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("content-type"), "application/json");
  const Json body = Json::parse(listed.body);
  EXPECT_EQ(body["cwd"], w);
  ASSERT_EQ(body["entries"].size(), 3u);
  EXPECT_EQ(body["entries"][0]["name"], "sub");
  EXPECT_EQ(body["entries"][1]["name"], "a.txt");
  EXPECT_EQ(body["entries"][2]["name"], "dd");
  for (const char* path : {"dd", "dd%2Fkeep", "..%2F.quarlo", "a.txt"}) {
    auto refused = phone(std::string("/fs/list?session=t1&path=") + path);
    EXPECT_EQ(refused.status, 404) << path;
    EXPECT_EQ(refused.body, R"({"error":"not found"})") << path;
  }
  EXPECT_EQ(phone("/fs/list?session=other").status, 404);
  auto unsigned_call = test::http_get(daemon_->port(), "/fs/list?session=t1");
  EXPECT_EQ(unsigned_call.status, 401);

  auto dirs = phone("/fs/dirs?path=" + w);
  ASSERT_EQ(dirs.status, 200) << dirs.body;
  EXPECT_EQ(dirs.body, R"({"path":")" + w + R"(","parent":")" +
                           fs::canonical(home_.path()).string() + R"(","dirs":[{"name":"dd","path":")" +
                           w + R"(/dd"},{"name":"sub","path":")" + w + R"(/sub"}]})");

  EXPECT_EQ(admin("DELETE", "/admin/sessions/t1").status, 200);
}

TEST_F(FileRoutesDaemon, APhoneReadsShowsWritesAndDeletesFiles) {
  start();
  const std::string w = fs::canonical(home_.path()).string() + "/w";
  test::put_file(w + "/a.txt", "hello", 0640);
  test::put_file(w + "/i.png", kPngBytes);
  ASSERT_EQ(admin("POST", "/admin/sessions", Json{{"id", "t1"}, {"cwd", w}}.dump()).status, 201);

  auto read = phone("/fs/read?session=t1&path=a.txt");
  ASSERT_EQ(read.status, 200) << read.body;
  const std::string hash = Json::parse(read.body)["hash"];
  auto raw = phone("/fs/raw?session=t1&path=i.png");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, kPngBytes);
  EXPECT_EQ(raw.header("content-type"), "image/png");
  EXPECT_EQ(raw.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(raw.header("content-disposition"), "inline");
  EXPECT_EQ(raw.header("cache-control"), "no-store");

  const std::string body =
      Json{{"session", "t1"}, {"path", "a.txt"}, {"content", "x"}, {"baseHash", hash}}.dump();
  auto written = phone("/fs/write", "POST", body);
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(test::file_text(w + "/a.txt"), "x");
  EXPECT_EQ(test::file_mode(w + "/a.txt"), 0640u);
  EXPECT_EQ(phone("/fs/write", "POST", body).status, 409);
  auto removed = phone("/fs/file?session=t1&path=%2Fa.txt", "DELETE");
  EXPECT_EQ(removed.body, R"({"bytes":1,"ok":true,"path":"a.txt"})");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsWrite).size(), 1u);
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsDelete).size(), 1u);
  EXPECT_EQ(admin("DELETE", "/admin/sessions/t1").status, 200);
}

TEST_F(FileRoutesDaemon, APhoneUploadsListsAndRemovesFiles) {
  start({{"QUARLO_ALLOW_WRITE", "false"}});  // which uploads do not heed
  const std::string w = fs::canonical(home_.path()).string() + "/w";
  fs::create_directories(w);
  ASSERT_EQ(admin("POST", "/admin/sessions", Json{{"id", "t1"}, {"cwd", w}}.dump()).status, 201);
  const std::string target = "/fs/upload?session=t1&name=shot%201.png";
  test::HttpCall c{.method = "POST", .target = target, .body = kPngBytes};
  c.headers = test::DeviceKey(kFullPhone.seed)
                  .signed_headers(kFullPhone.id, "POST", target, test::now_ms_text(), test::next_nonce());
  c.headers.emplace_back("Content-Type", "image/png");
  auto up = test::http_call(daemon_->port(), c);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string path = Json::parse(up.body)["path"];
  EXPECT_TRUE(path.starts_with(home_.path() + "/.quarlo/uploads/t1/")) << path;
  EXPECT_TRUE(path.ends_with("Z-shot_1.png")) << path;
  EXPECT_EQ(test::file_text(path), kPngBytes);
  auto listed = Json::parse(phone("/fs/uploads?session=t1").body);
  ASSERT_EQ(listed["files"].size(), 1u);
  const std::string stored = listed["files"][0]["name"];
  EXPECT_EQ(phone("/fs/uploads?session=t1&name=" + stored, "DELETE").body,
            R"({"ok":true,"removed":1})");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kFsUpload).size(), 1u);
  EXPECT_EQ(admin("DELETE", "/admin/sessions/t1").status, 200);
}

TEST_F(FileRoutesDaemon, APhoneSeesChangesAndCommitsThem) {
  test::GitEnv git_env;
  start();
  const std::string w = fs::canonical(home_.path()).string() + "/w";
  test::git_init(w);
  test::put_file(w + "/a.txt", "one\n");
  test::git_commit_all(w, "first");
  test::put_file(w + "/a.txt", "two\n");
  ASSERT_EQ(admin("POST", "/admin/sessions", Json{{"id", "t1"}, {"cwd", w}}.dump()).status, 201);

  EXPECT_EQ(phone("/git/info?session=t1").body,
            R"({"git":true,"branch":"main","staged":0,"unstaged":1,"untracked":0,"ahead":0,"behind":0,"hasRemote":false})");
  EXPECT_EQ(phone("/fs/changes?session=t1").body,
            R"({"changes":[{"path":"a.txt","status":" M"}],"cwd":")" + w + R"(","git":true})");
  auto diff = Json::parse(phone("/fs/diff?session=t1&path=a.txt").body);
  EXPECT_NE(diff["diff"].get<std::string>().find("+two"), std::string::npos);
  auto made = phone("/git/commit", "POST", Json{{"session", "t1"}, {"message", "second"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Json::parse(made.body)["push"], false);
  EXPECT_EQ(test::git(w, {"log", "-1", "--format=%s"}), "second\n");
  EXPECT_EQ(phone("/fs/changes?session=t1").body, R"({"changes":[],"cwd":")" + w + R"(","git":true})");
  test::put_file(w + "/a.txt", "three\n");
  EXPECT_EQ(phone("/git/discard", "POST", Json{{"session", "t1"}, {"path", "a.txt"}}.dump()).body,
            R"({"ok":true})");
  EXPECT_EQ(test::file_text(w + "/a.txt"), "two\n");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kGitCommit).size(), 1u);
  EXPECT_EQ(test::audit_entries_of(AuditKind::kGitDiscard).size(), 1u);
  EXPECT_EQ(admin("DELETE", "/admin/sessions/t1").status, 200);
}

TEST_F(FileRoutesDaemon, ADaemonStartedWithWritesOffRefusesThem) {
  start({{"QUARLO_ALLOW_WRITE", "false"}});
  const std::string w = fs::canonical(home_.path()).string() + "/w";
  test::put_file(w + "/a.txt", "hello");
  ASSERT_EQ(admin("POST", "/admin/sessions", Json{{"id", "t1"}, {"cwd", w}}.dump()).status, 201);
  auto written =
      phone("/fs/write", "POST", Json{{"session", "t1"}, {"path", "a.txt"}, {"content", "x"}}.dump());
  EXPECT_EQ(written.status, 403);
  EXPECT_EQ(written.body, R"({"error":"writes are disabled"})");
  EXPECT_EQ(phone("/fs/file?session=t1&path=a.txt", "DELETE").body, R"({"error":"writes are disabled"})");
  EXPECT_EQ(phone("/fs/read?session=t1&path=a.txt").status, 200);
  EXPECT_EQ(test::file_text(w + "/a.txt"), "hello");
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kFsWrite).empty());
  EXPECT_EQ(admin("DELETE", "/admin/sessions/t1").status, 200);
}

}  // namespace
}  // namespace quarlo
