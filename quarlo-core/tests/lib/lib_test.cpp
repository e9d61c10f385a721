// Environment overlay, spawn helper and store-file helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/spawn.h"
#include "lib/thread.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::TempDir;

TEST(EnvOverlay, ChangesAreSeenByReadersAndChildrenButNotByTheCLibrary) {
  env_set("QUARLO_TEST_OVERLAY", "one");
  EXPECT_EQ(env_get("QUARLO_TEST_OVERLAY"), "one");
  EXPECT_EQ(::getenv("QUARLO_TEST_OVERLAY"), nullptr);
  auto r = run_capture({.argv = {"/bin/sh", "-c", "printf %s \"$QUARLO_TEST_OVERLAY\""}},
                       std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "one");
  env_unset("QUARLO_TEST_OVERLAY");
  EXPECT_FALSE(env_get("QUARLO_TEST_OVERLAY"));
  env_set("QUARLO_TEST_OVERLAY", "");
  EXPECT_EQ(env_get("QUARLO_TEST_OVERLAY"), "");
  EXPECT_FALSE(env_get_nonempty("QUARLO_TEST_OVERLAY"));
  env_unset("QUARLO_TEST_OVERLAY");
}

TEST(EnvOverlay, ConcurrentReadersAndWritersAreSafe) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        env_set("QUARLO_TEST_RACE_" + std::to_string(t), std::to_string(i));
        (void)env_get("QUARLO_TEST_RACE_0");
        (void)env_snapshot();
      }
      env_unset("QUARLO_TEST_RACE_" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(env_get("QUARLO_TEST_RACE_0"));
}

TEST(Spawn, ExplicitEnvironmentCwdAndNoLeakedDescriptors) {
  TempDir dir;
  // One descriptor of ours with close-on-exec, one without (as if inherited).
  UniqueFd ours(::fcntl(0, F_DUPFD_CLOEXEC, 200));
  UniqueFd inherited(::fcntl(0, F_DUPFD, 220));
  ASSERT_TRUE(ours && inherited);
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "printf '%s|%s|' \"$ONLY\" \"$(pwd)\"; ls /proc/self/fd | tr '\\n' ' '"};
  o.env = std::map<std::string, std::string>{{"ONLY", "yes"}, {"PATH", "/usr/bin:/bin"}};
  o.cwd = dir.path();
  auto r = run_capture(o, std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_status, 0);
  // ls sees its standard descriptors and the one it opened to list them.
  EXPECT_EQ(r->out, "yes|" + dir.path() + "|0 1 2 3 ");
}

TEST(Spawn, KeptDescriptorsSurviveExec) {
  UniqueFd keep(::fcntl(0, F_DUPFD_CLOEXEC, 230));
  ASSERT_TRUE(keep);
  auto r = run_capture({.argv = {"/bin/sh", "-c", "test -e /proc/self/fd/230 && echo kept"},
                        .keep_fds = {230}},
                       std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "kept\n");
}

TEST(Spawn, ReportsMissingProgramsExecFailuresAndTimeouts) {
  auto missing = spawn_process({.argv = {"no-such-program-quarlo"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "program not found: no-such-program-quarlo");
  TempDir dir;
  auto bad_cwd = spawn_process({.argv = {"/bin/true"}, .cwd = dir.file("nope")});
  ASSERT_FALSE(bad_cwd);
  EXPECT_NE(bad_cwd.error().find("No such file or directory"), std::string::npos);

  auto slow = run_capture({.argv = {"/bin/sh", "-c", "echo start; sleep 30"}},
                          std::chrono::milliseconds(300));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->out, "start\n");
  auto code = run_capture({.argv = {"/bin/sh", "-c", "exit 7"}}, std::chrono::seconds(10));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->exit_status, 7);
  EXPECT_FALSE(code->timed_out);
  // SIGPIPE is ignored in this process; children must start with it back at
  // its default (bit 13 of SigIgn is 0x1000).
  auto sig = run_capture({.argv = {"/bin/grep", "SigIgn", "/proc/self/status"}},
                         std::chrono::seconds(10));
  ASSERT_TRUE(sig);
  auto mask = std::stoull(sig->out.substr(sig->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & 0x1000, 0u) << sig->out;
}

TEST(Spawn, CapturesStandardErrorApart) {
  // More than a pipe holds on each stream, so neither may wait for the other.
  auto r = run_capture_apart({.argv = {"/bin/sh", "-c",
                                       "head -c 200000 /dev/zero | tr '\\0' o; "
                                       "head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"}},
                             std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->out, std::string(200000, 'o'));
  EXPECT_EQ(r->err, std::string(200000, 'e'));
  EXPECT_FALSE(r->timed_out);
  // The merged and the plain forms leave `err` empty.
  auto merged = run_capture({.argv = {"/bin/sh", "-c", "echo a; echo b >&2"}},
                            std::chrono::seconds(10), true);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->out, "a\nb\n");
  EXPECT_EQ(merged->err, "");
  auto slow = run_capture_apart({.argv = {"/bin/sh", "-c", "echo start >&2; sleep 30"}},
                                std::chrono::milliseconds(300));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->err, "start\n");
}

TEST(Fd, SendAllToAPeerThatHasGoneFailsWithoutSigpipe) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd ours(sv[0]);
  ::close(sv[1]);
  // The test program ignores SIGPIPE; a child with the default action shows
  // whether the write would have killed a process that does not.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    bool sent = send_all(ours.get(), "bytes for nobody");
    ::_exit(!sent && errno == EPIPE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  std::string big(300000, 'x');
  std::thread reader([&] {
    std::string got;
    char buf[65536];
    while (got.size() < big.size()) {
      ssize_t n = ::read(b.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, big);
  });
  EXPECT_TRUE(send_all(a.get(), big));
  reader.join();
}


TEST(Fd, NonBlockingWritesTakeWhatFitsOrWaitForRoom) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
  // More than a pipe holds: only part goes in at once, the rest fits no more.
  std::string big(1 << 20, 'x');
  const ssize_t first = write_now(pipe->write.get(), big);
  ASSERT_GT(first, 0);
  EXPECT_LT(static_cast<std::size_t>(first), big.size());
  EXPECT_EQ(write_now(pipe->write.get(), "more"), 0);

  // Waiting for room delivers all of it, in order, after what went first.
  std::string rest(300000, 'y');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < static_cast<std::size_t>(first) + rest.size()) {
      ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(write_all_waiting(pipe->write.get(), rest));
  reader.join();
  EXPECT_EQ(got, big.substr(0, static_cast<std::size_t>(first)) + rest);

  // A reader gone: a failure with its reason, not a wait.
  pipe->read.reset();
  errno = 0;
  EXPECT_EQ(write_now(pipe->write.get(), "x"), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(write_all_waiting(pipe->write.get(), "x"));
}
TEST(Files, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string f = dir.file("store.json");
  ASSERT_TRUE(write_file_atomic(f, "first", 0600));
  ASSERT_TRUE(write_file_atomic(f, "second", 0600));
  auto text = read_file(f);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "second");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(write_file_atomic(dir.file("missing/x"), "y", 0600));
  auto absent = read_file(dir.file("absent"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(read_file(dir.path()));  // a folder is an error, not "missing"
}

TEST(Files, DamagedFileIsCopiedAsideWithPrivateMode) {
  TempDir dir;
  std::string f = dir.file("device-keys.json");
  std::ofstream(f) << "{broken";
  auto copy = copy_aside_damaged(f, "devices", "expected value");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->rfind(f + ".damaged-", 0), 0u);
  auto text = read_file(*copy);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "{broken");
  struct stat st {};
  ASSERT_EQ(::stat(copy->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second copy in the same second keeps the first.
  auto copy2 = copy_aside_damaged(f, "devices", "again");
  ASSERT_TRUE(copy2);
  EXPECT_NE(*copy, *copy2);
  EXPECT_TRUE(read_file(*copy)->has_value());
}

TEST(Files, ExclusiveCreateNeverReplacesAndLeavesNoTemporary) {
  TempDir dir;
  std::string f = dir.file("secrets.key");
  auto first = create_file_exclusive(f, "winner", 0600);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto second = create_file_exclusive(f, "loser", 0600);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_EQ(**read_file(f), "winner");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u) << "the temporary name is gone";
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(create_file_exclusive(dir.file("missing/x"), "y", 0600));
}

TEST(Files, RenameWithoutReplacing) {
  TempDir dir;
  std::ofstream(dir.file("a")) << "a";
  std::ofstream(dir.file("b")) << "b";
  auto taken = rename_no_replace(dir.file("a"), dir.file("b"));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("File exists"), std::string::npos) << taken.error();
  EXPECT_EQ(**read_file(dir.file("b")), "b");
  ASSERT_TRUE(rename_no_replace(dir.file("a"), dir.file("c")));
  EXPECT_EQ(**read_file(dir.file("c")), "a");
  EXPECT_FALSE(*read_file(dir.file("a")));
  EXPECT_FALSE(rename_no_replace(dir.file("a"), dir.file("d"))) << "nothing to move";
}

TEST(Files, WritingThroughLinksKeepsEveryLinkAndTheTargetsMode) {
  TempDir dir;
  ASSERT_TRUE(make_dirs(dir.file("real"), 0700));
  ASSERT_TRUE(write_file_atomic(dir.file("real/target.json"), "old", 0640));
  // A relative link to an absolute link to the file.
  ASSERT_EQ(::symlink(dir.file("real/target.json").c_str(), dir.file("abs-link").c_str()), 0);
  ASSERT_EQ(::symlink("abs-link", dir.file("rel-link").c_str()), 0);

  ASSERT_TRUE(write_file_through_links(dir.file("rel-link"), "new", 0600));
  EXPECT_EQ(test::file_text(dir.file("real/target.json")), "new");
  EXPECT_EQ(test::file_mode(dir.file("real/target.json")), 0640u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("rel-link")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("abs-link")));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("real"))) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left beside the target";

  // A link to a file not there yet creates that file; a plain path gets the
  // new-file mode.
  ASSERT_EQ(::symlink("real/later.json", dir.file("dangling").c_str()), 0);
  ASSERT_TRUE(write_file_through_links(dir.file("dangling"), "made", 0600));
  EXPECT_EQ(test::file_text(dir.file("real/later.json")), "made");
  EXPECT_EQ(test::file_mode(dir.file("real/later.json")), 0600u);

  ASSERT_EQ(::symlink("loop-b", dir.file("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.file("loop-b").c_str()), 0);
  auto looped = write_file_through_links(dir.file("loop-a"), "x", 0600);
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().find(errno_text(ELOOP)), std::string::npos) << looped.error();
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(path_join("/a", "b"), "/a/b");
  EXPECT_EQ(path_join("/a/", "b"), "/a/b");
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("a"), ".");
  EXPECT_EQ(file_name("/a/b.json"), "b.json");
}

TEST(Thread, StartsNamedWithItsOwnStackSize) {
  struct Seen {
    char name[32] = {};
    std::size_t stack = 0;
  };
  auto run = [](std::string name, std::size_t stack) {
    Seen seen;
    auto t = start_thread(std::move(name), stack, [&seen] {
      ::pthread_getname_np(::pthread_self(), seen.name, sizeof seen.name);
      pthread_attr_t attr;
      if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &seen.stack);
        ::pthread_attr_destroy(&attr);
      }
    });
    EXPECT_TRUE(t);
    if (t) ::pthread_join(*t, nullptr);
    return seen;
  };
  // The C library may hand out a larger stack it kept from an ended thread,
  // so ask for more than its default to see the size honoured.
  auto a = run("host-dir-watch", 32 * 1024 * 1024);
  EXPECT_STREQ(a.name, "host-dir-watch");
  EXPECT_GE(a.stack, 32u * 1024 * 1024);
  // The kernel keeps 15 bytes of a name; a longer one is cut, not refused.
  auto b = run("a-name-longer-than-fifteen", 256 * 1024);
  EXPECT_STREQ(b.name, "a-name-longer-t");
  // A stack below the system's minimum is refused with the errno value.
  auto refused = start_thread("tiny", 1, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EINVAL);
}

}  // namespace
}  // namespace quarlo
