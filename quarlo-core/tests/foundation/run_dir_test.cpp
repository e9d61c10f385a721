#include "foundation/run_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "lib/digest.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "platform/fs_type.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::TempDir;

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

RunDirEnv env_for(const std::string& home, std::optional<std::string> tmpdir = std::nullopt) {
  return RunDirEnv{home, std::move(tmpdir), static_cast<std::uint32_t>(::getuid())};
}

std::optional<std::string> no_fs_type(const std::string&) { return std::nullopt; }

TEST(RunDir, NamesAndCandidates) {
  auto env = env_for("/home/ann", "/var/tmp");
  std::string h = hex_lower(sha256_digest("/home/ann").data(), 4);
  EXPECT_EQ(home_hash("/home/ann"), h);
  EXPECT_EQ(run_dir_candidates(env),
            (std::vector<std::string>{"/home/ann/.quarlo/run", "/var/tmp/quarlo-" + h,
                                      "/tmp/quarlo-" + std::to_string(env.uid) + "-" + h}));
  env.tmpdir = std::nullopt;
  EXPECT_EQ(run_dir_candidates(env).size(), 2u);

  std::string name = hex_lower(sha256_digest("abc").data(), 6) + ".sock";
  EXPECT_EQ(session_socket_name("abc"), name);
  EXPECT_EQ(session_socket_path("/r", "abc"), "/r/h/" + name);
  EXPECT_EQ(session_socket_path("/other/dir", "abc"), "/other/dir/h/" + name);
}

TEST(RunDir, EnvNeedsHome) {
  test::ScopedEnv tmp("TMPDIR", "");
  {
    test::ScopedEnv h("HOME", std::nullopt);
    EXPECT_FALSE(run_dir_env());
  }
  {
    test::ScopedEnv h("HOME", "");
    EXPECT_FALSE(run_dir_env());
  }
  test::ScopedEnv h("HOME", "/x");
  auto env = run_dir_env();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->home, "/x");
  EXPECT_FALSE(env->tmpdir);  // empty TMPDIR counts as unset
}

TEST(RunDir, FreshAccountGetsPrivateRunFolderAndRunJson) {
  TempDir home;
  auto env = env_for(home.path());
  auto dir = prepare_run_dir(env, "s1", no_fs_type);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.path() + "/.quarlo/run");
  EXPECT_EQ(mode_of(home.path() + "/.quarlo"), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(*dir + "/h"), 0700u);
  EXPECT_EQ(mode_of(home.path() + "/.quarlo/run.json"), 0600u);
  auto text = read_file(home.path() + "/.quarlo/run.json");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "{\"dir\":\"" + *dir + "\"}");
  EXPECT_EQ(run_json_dir(home.path()), *dir);
}

TEST(RunDir, UnusableCandidatesAreSkippedNotRepaired) {
  TempDir home, tmp;
  auto env = env_for(home.path(), tmp.path());
  std::string second = tmp.path() + "/quarlo-" + home_hash(home.path());
  ASSERT_TRUE(make_dirs(home.path() + "/.quarlo", 0700));

  // Mode 0755: skipped and left alone.
  ASSERT_EQ(::mkdir((home.path() + "/.quarlo/run").c_str(), 0755), 0);
  ::chmod((home.path() + "/.quarlo/run").c_str(), 0755);
  auto dir = prepare_run_dir(env, "s1", no_fs_type);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, second);
  EXPECT_EQ(mode_of(home.path() + "/.quarlo/run"), 0755u);
  EXPECT_EQ(run_json_dir(home.path()), second);

  // A symbolic link to a private folder is not private.
  ASSERT_EQ(::rmdir((home.path() + "/.quarlo/run").c_str()), 0);
  ASSERT_EQ(::symlink(second.c_str(), (home.path() + "/.quarlo/run").c_str()), 0);
  EXPECT_FALSE(is_private_dir(home.path() + "/.quarlo/run", env.uid));
  EXPECT_EQ(*prepare_run_dir(env, "s1", no_fs_type), second);

  // Owned by someone else: skipped (only root can set that up).
  if (::getuid() == 0) {
    ASSERT_EQ(::unlink((home.path() + "/.quarlo/run").c_str()), 0);
    ASSERT_EQ(::mkdir((home.path() + "/.quarlo/run").c_str(), 0700), 0);
    ASSERT_EQ(::chown((home.path() + "/.quarlo/run").c_str(), 12345, 12345), 0);
    EXPECT_EQ(*prepare_run_dir(env, "s1", no_fs_type), second);
  }
}

TEST(RunDir, RefusedFileSystemsAreSkipped) {
  TempDir home, tmp;
  auto env = env_for(home.path(), tmp.path());
  std::string parent_of_first = home.path() + "/.quarlo";
  for (const char* type : {"nfs4", "NFS", "cifs", "smbfs", "9p", "drvfs", "virtiofs",
                           "webdav", "afpfs", "fuse.sshfs", "macfuse", "fuseblk"}) {
    auto probe = [&](const std::string& p) -> std::optional<std::string> {
      if (p == parent_of_first) return std::string(type);
      return std::string("ext4");
    };
    auto dir = prepare_run_dir(env, "s1", probe);
    ASSERT_TRUE(dir) << type;
    EXPECT_EQ(*dir, tmp.path() + "/quarlo-" + home_hash(home.path())) << type;
  }
  for (const char* type : {"ext4", "tmpfs", "xfs", "btrfs", "overlay"}) EXPECT_FALSE(is_refused_fs_type(type)) << type;
  // A type that cannot be read refuses nothing.
  EXPECT_EQ(*prepare_run_dir(env, "s1", no_fs_type), home.path() + "/.quarlo/run");
}

TEST(RunDir, LongHomeFallsBackToShorterCandidate) {
  TempDir base, tmp;
  std::string home = base.path() + "/" + std::string(80, 'a');
  ASSERT_TRUE(make_dirs(home, 0700));
  auto env = env_for(home, tmp.path());
  auto dir = prepare_run_dir(env, "s1", no_fs_type);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path() + "/quarlo-" + home_hash(home));
  EXPECT_LE(session_socket_path(*dir, "s1").size(), kMaxSocketPathLen);
}

TEST(RunDir, NoUsableCandidateFails) {
  TempDir base;
  std::string home = base.path() + "/" + std::string(90, 'a');
  ASSERT_TRUE(make_dirs(home, 0700));
  auto env = env_for(home, base.path() + "/" + std::string(90, 'b'));
  auto refuse_all = [](const std::string&) -> std::optional<std::string> { return "nfs"; };
  auto dir = prepare_run_dir(env, "s1", refuse_all);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "no private run directory is available for the session socket");
}

TEST(RunDir, RunJsonReadingRules) {
  TempDir home;
  ASSERT_TRUE(make_dirs(home.path() + "/.quarlo", 0700));
  std::string rj = home.path() + "/.quarlo/run.json";
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"dir":"/abs/run"})", "/abs/run"},
      {R"({"dir":"rel/run"})", std::nullopt},
      {R"({"dir":""})", std::nullopt},
      {R"({"dir":5})", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(rj, c.text, 0600));
    EXPECT_EQ(run_json_dir(home.path()), c.want) << c.text;
  }
  ::unlink(rj.c_str());
  EXPECT_EQ(run_json_dir(home.path()), std::nullopt);
}

// The folder is remembered between questions; every change of the file
// shows in the next answer.
TEST(RunDir, RunJsonChangesShowInTheNextAnswer) {
  TempDir home;
  ASSERT_TRUE(make_dirs(home.path() + "/.quarlo", 0700));
  const std::string rj = home.path() + "/.quarlo/run.json";
  auto in_place = [&](const std::string& text) {
    std::ofstream(rj, std::ios::trunc) << text;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"replaced by rename, same length",
       [&] { ASSERT_TRUE(write_file_atomic(rj, R"({"dir":"/run/bb"})", 0600)); }, "/run/bb"},
      {"written in place, longer", [&] { in_place(R"({"dir":"/run/longer"})"); }, "/run/longer"},
      {"written in place, same length, another time",
       [&] {
         in_place(R"({"dir":"/run/lonGer"})");
         timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, rj.c_str(), times, 0), 0);
       },
       "/run/lonGer"},
      {"no longer json", [&] { in_place("{"); }, std::nullopt},
      {"json again", [&] { ASSERT_TRUE(write_file_atomic(rj, R"({"dir":"/run/cc"})", 0600)); },
       "/run/cc"},
      {"removed", [&] { ASSERT_EQ(::unlink(rj.c_str()), 0); }, std::nullopt},
      {"a folder in its place", [&] { ASSERT_EQ(::mkdir(rj.c_str(), 0700), 0); }, std::nullopt},
      {"a file again",
       [&] {
         ASSERT_EQ(::rmdir(rj.c_str()), 0);
         ASSERT_TRUE(write_file_atomic(rj, R"({"dir":"/run/dd"})", 0600));
       },
       "/run/dd"},
  };
  ASSERT_TRUE(write_file_atomic(rj, R"({"dir":"/run/aa"})", 0600));
  ASSERT_EQ(run_json_dir(home.path()), "/run/aa");
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(run_json_dir(home.path()), c.want) << c.what;
    EXPECT_EQ(run_json_dir(home.path()), c.want) << c.what << ", asked again";
  }
  // Another home's file is its own.
  TempDir other;
  ASSERT_TRUE(make_dirs(other.path() + "/.quarlo", 0700));
  ASSERT_TRUE(write_file_atomic(other.path() + "/.quarlo/run.json", R"({"dir":"/run/ot"})", 0600));
  EXPECT_EQ(run_json_dir(other.path()), "/run/ot");
  EXPECT_EQ(run_json_dir(home.path()), "/run/dd");
}

TEST(RunDir, FindSessionSocket) {
  TempDir home, tmp;
  auto env = env_for(home.path(), tmp.path());
  // Invalid ids never reach the file system.
  for (std::string bad : {std::string("a/b"), std::string(65, 'a'), std::string(""),
                          std::string("a b"), std::string("..")}) {
    EXPECT_FALSE(find_session_socket(env, bad)) << bad;
  }
  EXPECT_FALSE(::access((home.path() + "/.quarlo").c_str(), F_OK) == 0);

  auto dir = prepare_run_dir(env, "s1", no_fs_type);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(find_session_socket(env, "s1"));
  std::string sock = session_socket_path(*dir, "s1");
  auto fd = test::bind_unix_socket(sock);
  EXPECT_EQ(find_session_socket(env, "s1"), sock);
  EXPECT_FALSE(find_session_socket(env, "s2"));

  // A regular file at the socket path does not count.
  std::ofstream(session_socket_path(*dir, "s3")) << "x";
  EXPECT_FALSE(find_session_socket(env, "s3"));

  // A run.json naming a folder that is not private is skipped.
  ASSERT_TRUE(write_file_atomic(home.path() + "/.quarlo/run.json",
                                R"({"dir":")" + tmp.path() + R"("})", 0600));
  EXPECT_EQ(find_session_socket(env, "s1"), sock);

  // A socket in the TMPDIR candidate is found when the first has none.
  std::string second = tmp.path() + "/quarlo-" + home_hash(home.path());
  ASSERT_TRUE(ensure_private_dir(second, env.uid));
  ASSERT_TRUE(ensure_private_dir(second + "/h", env.uid));
  auto fd2 = test::bind_unix_socket(session_socket_path(second, "s9"));
  EXPECT_EQ(find_session_socket(env, "s9"), session_socket_path(second, "s9"));
}

TEST(RunDir, EnsurePrivateDirReportsTheExactText) {
  TempDir base;
  std::string p = base.file("open");
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  ::chmod(p.c_str(), 0755);
  auto st = ensure_private_dir(p, ::getuid());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "run dir is not a private directory of this user");
  EXPECT_FALSE(ensure_private_dir(base.file("missing/child"), ::getuid()));
  EXPECT_TRUE(ensure_private_dir(base.file("fresh"), ::getuid()));
  EXPECT_EQ(mode_of(base.file("fresh")), 0700u);
}

TEST(FsType, LongestMountPointWins) {
  const char* table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /home rw - nfs4 server:/home rw\n"
      "31 30 0:41 / /home/ann/fuse\\040dir rw - fuse.sshfs host: rw\n"
      "32 22 0:42 / /homework rw - tmpfs tmpfs rw\n"
      "33 22 0:43 / /opt rw shared:7 master:2 - xfs /dev/sdb rw\n";
  EXPECT_EQ(fs_type_from_mountinfo(table, "/"), "ext4");
  EXPECT_EQ(fs_type_from_mountinfo(table, "/home/ann"), "nfs4");
  EXPECT_EQ(fs_type_from_mountinfo(table, "/home/ann/fuse dir/x"), "fuse.sshfs");
  EXPECT_EQ(fs_type_from_mountinfo(table, "/homework/x"), "tmpfs");
  EXPECT_EQ(fs_type_from_mountinfo(table, "/opt"), "xfs");
  EXPECT_EQ(fs_type_from_mountinfo("", "/"), std::nullopt);
  // The real table answers for a real folder.
  EXPECT_TRUE(fs_type_name("/tmp"));
  EXPECT_FALSE(fs_type_name("/no/such/folder"));
}

}  // namespace
}  // namespace quarlo
