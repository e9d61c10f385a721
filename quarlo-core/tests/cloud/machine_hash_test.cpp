// The machine hash: its value for a known id and salt, the salt made once
// and shared between racing processes, malformed salts refused untouched,
// the header added only when there is a hash, and the tunnel's credentials
// forgotten.
#include "cloud/machine_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "platform/platform_uuid.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0123456789abcdef0123456789abcdef";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MachineHash, IsTheDigestOfIdSaltAndLabelAsRead) {
  test::TempDir dir;
  const std::string salt = dir.file("install-salt");
  struct Case {
    std::string content;
    const char* hash;
  } cases[] = {
      {repeat("ab", 32), "c26300d42ae136db20b85b726e747f29bf748c884fa35a70cc8569eccd725466"},
      {repeat("ab", 32) + "\n", "c26300d42ae136db20b85b726e747f29bf748c884fa35a70cc8569eccd725466"},
      {"  " + repeat("ab", 32) + " \r\n", "c26300d42ae136db20b85b726e747f29bf748c884fa35a70cc8569eccd725466"},
      {repeat("AB", 32), "9aca6fd01385c673c73272cb60792eb10a772b32f5b0970ef23653bc9c3e8bfb"},
  };
  for (const auto& c : cases) {
    test::put_file(salt, c.content);
    EXPECT_EQ(machine_hash_for(kId, salt), c.hash) << c.content;
    EXPECT_EQ(test::file_text(salt), c.content);
  }
}

TEST(MachineHash, TheFirstCallMakesTheSaltAndLaterCallsAgree) {
  test::TempDir dir;
  const std::string salt = dir.file("data/install-salt");
  auto first = machine_hash_for(kId, salt);
  ASSERT_TRUE(first);
  const std::string made = test::file_text(salt);
  EXPECT_EQ(made.size(), 64u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
  EXPECT_EQ(test::file_mode(salt) & 07777, 0600u);
  EXPECT_EQ(machine_hash_for(kId, salt), first);
  EXPECT_EQ(test::file_text(salt), made);
  EXPECT_NE(machine_hash_for("another computer id", salt), first);
  // A new salt is a new identity.
  fs::remove(salt);
  auto second = machine_hash_for(kId, salt);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST(MachineHash, AMalformedSaltGivesNoHashAndIsLeftAlone) {
  test::TempDir dir;
  const std::string salt = dir.file("install-salt");
  for (const std::string& content : {repeat("a", 63), repeat("a", 63) + "g", repeat("a", 65),
                                     repeat("ab", 16) + " " + repeat("ab", 16), std::string()}) {
    test::put_file(salt, content, 0644);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(machine_hash_for(kId, salt)) << content;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "machine: " + salt + " is malformed; not binding\n")
        << content;
    EXPECT_EQ(test::file_text(salt), content);
    EXPECT_EQ(test::file_mode(salt) & 07777, 0644u);
  }
}

TEST(MachineHash, NoPlatformIdGivesNoHashNoLineAndNoHeader) {
  test::TempDir dir;
  const std::string salt = dir.file("install-salt");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(machine_hash_for(std::nullopt, salt));
  test::put_file(salt, "malformed");
  EXPECT_FALSE(machine_hash_for(std::nullopt, salt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  fs::remove(salt);
  EXPECT_FALSE(machine_hash_for(std::nullopt, salt));
  EXPECT_FALSE(fs::exists(salt));

  const CloudHeaders headers = {{"Authorization", "Bearer t"}};
  EXPECT_EQ(with_machine_hash(headers, std::nullopt), headers);
  EXPECT_EQ(with_machine_hash(headers, "h1"),
            (CloudHeaders{{"Authorization", "Bearer t"}, {"X-Machine-Hash", "h1"}}));
}

TEST(MachineHash, ASaltThatCannotBeMadeGivesNoHash) {
  test::TempDir dir;
  // The salt's place is a folder: it reads as nothing and cannot be created.
  const std::string salt = dir.file("install-salt");
  fs::create_directory(salt);
  EXPECT_FALSE(machine_hash_for(kId, salt));
  EXPECT_TRUE(fs::is_directory(salt));
  // Its folder is a file.
  test::put_file(dir.file("plain"), "x");
  EXPECT_FALSE(machine_hash_for(kId, dir.file("plain/install-salt")));
}

TEST(MachineHash, RacingProcessesShareOneSalt) {
  test::TempDir dir;
  const std::string salt = dir.file("install-salt");
  constexpr int kProcesses = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      (void)::read(go[0], &c, 1);  // everyone starts when the parent lets go
      const std::string h = machine_hash_for(kId, salt).value_or("none");
      (void)::write(out[1], h.data(), h.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);  // EOF releases every child at once
  std::set<std::string> hashes;
  for (auto [pid, fd] : children) {
    std::string h;
    char buf[128];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) h.append(buf, n);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    hashes.insert(h);
  }
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes.begin()->size(), 64u);
  EXPECT_EQ(machine_hash_for(kId, salt), *hashes.begin());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"install-salt"});
}

TEST(MachineHash, ThisComputersHashUsesTheDataFolder) {
  test::TempHome home;
  if (!platform_uuid()) GTEST_SKIP() << "this machine has no platform id";
  auto h = machine_hash();
  ASSERT_TRUE(h);
  EXPECT_EQ(install_salt_path(), home.data_dir() + "/install-salt");
  EXPECT_EQ(test::file_mode(home.data_dir()) & 07777, 0700u);
  EXPECT_EQ(test::file_mode(install_salt_path()) & 07777, 0600u);
  EXPECT_EQ(machine_hash(), h);
  EXPECT_EQ(with_machine_hash({}), (CloudHeaders{{"X-Machine-Hash", *h}}));
}

TEST(TunnelCredentials, ForgettingRemovesBothSecrets) {
  test::TempHome home;
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tok"));
  ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "host.example"));
  ASSERT_TRUE(load_tunnel_credentials());
  forget_tunnel_credentials();
  EXPECT_FALSE(load_tunnel_credentials());
  EXPECT_FALSE(read_secret(kTunnelTokenSecret));
  EXPECT_FALSE(read_secret(kTunnelHostnameSecret));
  EXPECT_FALSE(fs::exists(secret_path(kTunnelTokenSecret)));
  EXPECT_FALSE(fs::exists(secret_path(kTunnelHostnameSecret)));
  // Nothing to forget is no failure.
  forget_tunnel_credentials();
}

}  // namespace
}  // namespace quarlo
