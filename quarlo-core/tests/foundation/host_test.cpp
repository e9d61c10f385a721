// Host identity: the id and key files, the Ed25519 key, and the label.
#include "foundation/host.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "foundation/home.h"
#include "lib/encoding.h"
#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempHome;

SecretKey seed_from_hex(const std::string& hex) {
  auto b = hex_decode(hex);
  EXPECT_TRUE(b && b->size() == 32);
  return SecretKey(b->data());
}

bool verifies(const Ed25519PublicKey& pub, std::string_view msg, const Ed25519Signature& sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(HostId, FreshDataDirectoryGetsAStableVersion4Uuid) {
  TempHome home;
  HostIdentity identity;
  std::string id = identity.id();
  static const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
  std::string path = home.data_dir() + "/host-id";
  EXPECT_EQ(test::file_text(path), id + "\n");
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::file_mode(home.data_dir()), 0700u);
  EXPECT_EQ(identity.id(), id);
  HostIdentity next_process;
  EXPECT_EQ(next_process.id(), id);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"host-id"}) << "no temporary file left";
}

TEST(HostId, FileTextIsTakenTrimmedAndBlankFilesAreReplaced) {
  TempHome home;
  std::string path = home.data_dir() + "/host-id";
  test::put_file(path, "  word \n");
  EXPECT_EQ(HostIdentity().id(), "word");
  test::put_file(path, " \n\t");
  HostIdentity fresh;
  std::string made = fresh.id();
  EXPECT_EQ(made.size(), 36u);
  EXPECT_EQ(test::file_text(path), made + "\n");
  EXPECT_EQ(test::damaged_copies(path), std::vector<std::string>{" \n\t"}) << "kept aside";
}

TEST(HostId, CachedIdSurvivesTheFileBeingDeleted) {
  TempHome home;
  HostIdentity identity;
  std::string id = identity.id();
  ASSERT_EQ(::unlink((home.data_dir() + "/host-id").c_str()), 0);
  EXPECT_EQ(identity.id(), id);
  EXPECT_NE(HostIdentity().id(), id) << "the next process makes a new one";
}

TEST(HostId, UnwritableDataDirectoryStillGivesOneIdPerProcess) {
  TempHome home;
  test::put_file(home.path() + "/.quarlo", "not a folder");
  HostIdentity identity;
  std::string id = identity.id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(identity.id(), id);
}

TEST(HostKey, MatchesTheRfc8032Vectors) {
  struct Vector {
    std::string seed, pub, msg, sig;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
       "46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
       "d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    HostKey key(seed_from_hex(v.seed));
    EXPECT_EQ(hex_lower(key.public_key().data(), 32), v.pub);
    auto sig = key.sign(v.msg);
    EXPECT_EQ(hex_lower(sig.data(), sig.size()), v.sig);
  }
}

TEST(HostKey, SignaturesVerifyOnlyForTheirMessage) {
  HostKey key(SecretKey::random());
  auto sig = key.sign("GET\n/sessions\n1700000000000\nnonce");
  EXPECT_TRUE(verifies(key.public_key(), "GET\n/sessions\n1700000000000\nnonce", sig));
  EXPECT_FALSE(verifies(key.public_key(), "GET\n/sessions\n1700000000001\nnonce", sig));
  HostKey other(SecretKey::random());
  EXPECT_FALSE(verifies(other.public_key(), "GET\n/sessions\n1700000000000\nnonce", sig));
}

TEST(HostKey, FreshDataDirectoryGetsAPrivateSeedFile) {
  TempHome home;
  HostIdentity identity;
  HostKey key = identity.key();
  std::string path = home.data_dir() + "/host-key";
  std::string seed = test::file_text(path);
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::file_mode(home.data_dir()), 0700u);
  EXPECT_EQ(key.seed().view(), seed);
  EXPECT_EQ(identity.key().public_key(), key.public_key());
  EXPECT_EQ(HostIdentity().key().public_key(), key.public_key()) << "read back by a new process";

  // Deleted while cached: this process keeps its key, the next makes a new one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(identity.key().public_key(), key.public_key());
  EXPECT_NE(HostIdentity().key().public_key(), key.public_key());
}

TEST(HostKey, LongFilesAreReadForTheirSeedAndShortOnesReplaced) {
  TempHome home;
  std::string path = home.data_dir() + "/host-key";
  std::string forty = "0123456789abcdef0123456789ABCDEF+extra!!";
  ASSERT_EQ(forty.size(), 40u);
  test::put_file(path, forty);
  HostKey key = HostIdentity().key();
  EXPECT_EQ(key.seed().view(), forty.substr(0, 32));
  EXPECT_EQ(key.public_key(), HostKey(SecretKey(reinterpret_cast<const std::uint8_t*>(
                                          forty.data())))
                                  .public_key());
  EXPECT_EQ(test::file_text(path), forty) << "left unchanged";

  std::string short_seed(31, 's');
  test::put_file(path, short_seed);
  HostKey replaced = HostIdentity().key();
  std::string now = test::file_text(path);
  ASSERT_EQ(now.size(), 32u);
  EXPECT_EQ(replaced.seed().view(), now);
  EXPECT_NE(now.substr(0, 31), short_seed);
  EXPECT_EQ(test::damaged_copies(path), std::vector<std::string>{short_seed}) << "kept aside";
}

TEST(HostLabel, VariableThenHostnameThenUnknown) {
  TempDir bin;
  std::string fake = bin.file("hostname");
  auto fake_prints = [&](const std::string& out) {
    ASSERT_TRUE(write_file_atomic(fake, "#!/bin/sh\nprintf '" + out + "'\n", 0755));
  };
  ScopedEnv path("PATH", bin.path());
  {
    ScopedEnv label("QUARLO_HOST_LABEL", "  Anna's desk  box \n");
    fake_prints("from-hostname");
    EXPECT_EQ(host_label(), "Anna's desk  box");
  }
  {
    ScopedEnv label("QUARLO_HOST_LABEL", " \t ");
    fake_prints("  build-box \\n");
    EXPECT_EQ(host_label(), "build-box");
  }
  ScopedEnv no_label("QUARLO_HOST_LABEL", std::nullopt);
  fake_prints("\\377\\376");
  EXPECT_EQ(host_label(), "unknown-host") << "output that is not UTF-8";
  fake_prints("  \\n");
  EXPECT_EQ(host_label(), "unknown-host") << "blank output";
  ASSERT_EQ(::unlink(fake.c_str()), 0);
  EXPECT_EQ(host_label(), "unknown-host") << "no hostname program";
}

TEST(HostLabel, AHostnameThatNeverEndsGivesUnknownAtTheDeadline) {
  TempDir bin;
  ASSERT_TRUE(write_file_atomic(bin.file("hostname"), "#!/bin/sh\nprintf 'half-'\nexec sleep 600\n", 0755));
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  EXPECT_EQ(hostname_label(std::chrono::milliseconds(300)), "unknown-host");
}

TEST(HostLabel, RealHostnameIsUsedWithoutTheVariable) {
  ScopedEnv no_label("QUARLO_HOST_LABEL", std::nullopt);
  auto r = test::run_process({"hostname"});
  ASSERT_EQ(r.status, 0);
  std::string expected = r.out.substr(0, r.out.find_last_not_of(" \n") + 1);
  EXPECT_EQ(host_label(), expected);
}

TEST(RandomUuid, VersionAndVariantBitsAreSet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = random_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quarlo
