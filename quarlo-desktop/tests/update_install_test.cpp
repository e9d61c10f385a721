// Installing an offered update into a temporary application folder: the
// package comes over TLS from a loopback server (trusted through the
// settings' CA file), signed by Debian's `minisign`; the folder holds a
// copy of the built `quarlo` as `resources/quarlo`.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "cloud/update_install.h"
#include "lib/digest.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/version.h"
#include "quarlo-desktop/src/lib/update/update_install.h"
#include "support/minisign_keys.h"
#include "support/test_support.h"
#include "support/update_file_server.h"

namespace quarlo::desktop {
namespace {

namespace fs = std::filesystem;

const std::string kNew = kVersion;

// Every entry under the folder, by relative path: its mode and the SHA-256
// of its bytes (empty for a folder).
using Tree = std::map<std::string, std::pair<unsigned, std::string>>;

Tree tree(const std::string& folder) {
  Tree out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string digest;
    if (S_ISREG(st.st_mode)) {
      UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
      auto sum = sha256_file(fd.get());
      digest = sum ? std::string(sum->begin(), sum->end()) : "unreadable";
    }
    out[fs::relative(it->path(), folder).string()] = {st.st_mode & 07777u, digest};
  }
  return out;
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct PackageShape {
  bool with_program = true;
  // What `resources/quarlo --version` says (the built program is too big
  // to pack in every test).
  std::string program_script = "#!/bin/sh\necho 'quarlo " + kNew + "'\n";
};

class DesktopUpdateInstall : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.ok());
    ASSERT_TRUE(other_keys_.ok());
    ASSERT_TRUE(files_.ok());
    test::put_file(app_ + "/quarlo-desktop", "#!/bin/sh\necho old\n", 0755);
    test::place_quarlo_copy(app_ + "/resources");
    test::put_file(app_ + "/resources/old-only.txt", "old", 0644);
    before_ = tree(app_);
  }

  // The package's folder as unpacked, and its archive.
  std::string package(const PackageShape& shape = {}) {
    const std::string top = src_.path() + "/quarlo-desktop-" + kNew;
    fs::remove_all(top);
    test::put_file(top + "/quarlo-desktop", "#!/bin/sh\necho new\n", 0755);
    test::put_file(top + "/resources/readme.txt", "new notes", 0640);
    test::put_file(top + "/resources/private.key", "k", 0600);
    if (shape.with_program) test::put_file(top + "/resources/quarlo", shape.program_script, 0755);
    auto r = test::run_process({"tar", "-czf", src_.file("p.tar.gz"), "-C", src_.path(), "quarlo-desktop-" + kNew});
    EXPECT_EQ(r.status, 0) << r.err;
    return test::file_text(src_.file("p.tar.gz"));
  }

  UpdateManifest served(const std::string& bytes, const std::string& signature) {
    files_.put("p.tar.gz", bytes);
    return {kNew, files_.url("p.tar.gz"), signature, std::nullopt};
  }

  std::string comment() const { return test::minisign_comment(desktop_archive_name(kNew)); }

  InstallSettings settings() const {
    InstallSettings s;
    s.trusted_key = keys_.public_base64();
    s.app_dir = app_;
    s.running_version = "0.0.1";
    s.ca_file = files_.ca_file();
    return s;
  }

  std::string aside() const { return root_.file(".Quarlo.old-" + std::to_string(::getpid())); }

  test::MinisignKeys keys_, other_keys_;
  test::UpdateFileServer files_;
  test::TempDir root_, src_;
  const std::string app_ = root_.file("Quarlo");
  Tree before_;
};

TEST_F(DesktopUpdateInstall, AVerifiedPackageReplacesTheFolderAndTheNextStartRemovesTheOldOne) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const std::string bytes = package();
    const Tree wanted = tree(src_.path() + "/quarlo-desktop-" + kNew);
    auto refusal = install_update(served(bytes, keys_.sign(bytes, comment(), prehashed)), settings());
    ASSERT_FALSE(refusal) << refusal->detail;
    EXPECT_EQ(tree(app_), wanted);
    EXPECT_EQ(tree(aside()), before_);

    remove_replaced_app_folders(app_);
    EXPECT_EQ(names(root_.path()), std::vector<std::string>{"Quarlo"});
    // The next round starts from the old content again.
    fs::remove_all(app_);
    SetUp();
  }
}

TEST_F(DesktopUpdateInstall, ARefusedPackageChangesNothing) {
  const std::string good = package();
  const std::string good_sig = keys_.sign(good, comment());
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x01;
  std::string recommented = good_sig;
  recommented.replace(recommented.find("file:"), 5, "file:x");

  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string_view sentence;
    bool http = false;
    bool downloads = true;
  };
  std::vector<Case> cases = {
      {"one byte changed", damaged, good_sig, kUpdateNotVerified},
      {"another key", good, other_keys_.sign(good, comment()), kUpdateNotVerified},
      {"altered trusted comment", good, recommented, kUpdateNotVerified},
      {"the server package's name", good,
       keys_.sign(good, test::minisign_comment(expected_archive_name(kNew))), kUpdateNotVerified},
      {"http", good, good_sig, kUpdateNotVerified, true, false},
  };
  const std::string no_program = package({.with_program = false});
  cases.push_back({"no resources/quarlo", no_program, keys_.sign(no_program, comment()), kUpdateNotInstalled});
  const std::string other_version = package({.program_script = "#!/bin/sh\necho 'quarlo 0.0.1'\n"});
  cases.push_back(
      {"another version inside", other_version, keys_.sign(other_version, comment()), kUpdateNotInstalled});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = files_.requests().size();
    UpdateManifest m = served(c.bytes, c.signature);
    if (c.http) m.url = "http://127.0.0.1:" + std::to_string(files_.port()) + "/p.tar.gz";
    auto refusal = install_update(m, settings());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->sentence, c.sentence) << refusal->detail;
    EXPECT_EQ(files_.requests().size(), seen + (c.downloads ? 1 : 0));
    EXPECT_EQ(tree(app_), before_);
    EXPECT_EQ(names(root_.path()), std::vector<std::string>{"Quarlo"});
  }
}

TEST_F(DesktopUpdateInstall, TheCommandAnswersThePageAndLogsTheReason) {
  const std::string bytes = package();
  const std::string sig = keys_.sign(bytes, comment());
  test::TempDir logs;
  DesktopContext context;
  context.log_dir = logs.path();
  PendingUpdates pending;
  InstallSettings no_key = settings();
  no_key.trusted_key.clear();

  EXPECT_EQ(update_install_command(1, pending, settings(), context).json(),
            reply_error("Check for updates first.").json());
  const std::uint32_t rid = pending.add(served(bytes, sig));
  EXPECT_EQ(update_install_command(rid, pending, no_key, context).json(), reply_error(kUpdateNotVerified).json());
  EXPECT_EQ(files_.requests().size(), 0u);
  const std::uint32_t gone = pending.add({kNew, files_.url("missing.tar.gz"), sig, std::nullopt});
  EXPECT_EQ(update_install_command(gone, pending, settings(), context).json(),
            reply_error(kUpdateNotDownloaded).json());
  EXPECT_EQ(tree(app_), before_);
  const std::string log = test::file_text(logs.file("daemon.log"));
  EXPECT_NE(log.find("update: this build carries no update key"), std::string::npos) << log;
  EXPECT_NE(log.find("update: the download answered 404"), std::string::npos) << log;

  EXPECT_EQ(update_install_command(rid, pending, settings(), context).json(), reply_value("null").json());
  EXPECT_EQ(test::file_text(app_ + "/quarlo-desktop"), "#!/bin/sh\necho new\n");
  // Installed once: the number is spent.
  EXPECT_EQ(update_install_command(rid, pending, settings(), context).json(),
            reply_error("Check for updates first.").json());
}

TEST_F(DesktopUpdateInstall, AFolderThisUserCannotChangeIsRefusedBeforeTheDownload) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may change any folder";
  const std::string bytes = package();
  ASSERT_EQ(::chmod(root_.path().c_str(), 0555), 0);
  auto refusal = install_update(served(bytes, keys_.sign(bytes, comment())), settings());
  ::chmod(root_.path().c_str(), 0755);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->sentence, kUpdateNotInstalled);
  EXPECT_TRUE(files_.requests().empty());
  EXPECT_EQ(tree(app_), before_);
}

}  // namespace
}  // namespace quarlo::desktop
