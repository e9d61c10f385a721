// The secret store: key file forms, copied data folders, named secrets,
// sealed records and races between processes creating the key.
#include "foundation/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "foundation/home.h"
#include "lib/digest.h"
#include "lib/encoding.h"
#include "lib/files.h"
#include "platform/platform_uuid.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::TempHome;
namespace fs = std::filesystem;

const std::string kUuidA = "6a1f3c0e9b7d4e21a0c5d8e2f4b6a9c1";
const std::string kUuidB = "0d2b8e4f61a94c7e9f3a5b1c7d9e2f40";

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The value, or the error marked as one, so a failure shows in the comparison.
std::string text_of(const Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

std::string key_hex(const SecretKey& k) { return hex_lower(k.data(), k.size()); }

std::string must_load(const SecretStore& store) {
  auto k = store.load_store_key();
  EXPECT_TRUE(k) << (k ? "" : k.error());
  return k ? key_hex(*k) : std::string();
}

TEST(SecretStore, FreshStoreWritesWrappedKeyOnlyWhenTheComputerHasAnId) {
  struct Case {
    std::optional<std::string> uuid;
    std::size_t size;
  };
  for (const Case& c : {Case{kUuidA, 76}, Case{std::nullopt, 32}}) {
    TempHome home;
    SecretStore store(c.uuid);
    std::string first = must_load(store);
    std::string path = secrets_key_path();
    EXPECT_EQ(test::file_text(path).size(), c.size);
    EXPECT_EQ(test::file_mode(path), 0600u);
    EXPECT_EQ(names_in(home.data_dir()), std::set<std::string>{"secrets.key"});
    EXPECT_EQ(must_load(store), first) << "a second load keeps the key";
  }
}

TEST(SecretStore, WrappedKeyFileIsMagicNonceAndKeySealedUnderLabelledIdHash) {
  TempHome home;
  SecretStore store(kUuidA);
  std::string key = must_load(store);
  std::string file = test::file_text(secrets_key_path());
  ASSERT_EQ(file.size(), 76u);
  EXPECT_EQ(file.substr(0, 4), "QOK2");
  // The wrap key is SHA-256 of the fixed label followed by the id text.
  Sha256 d = sha256_digest("quarlo-wrap-key-v1" + kUuidA);
  SecretKey wrap(d.data());
  EXPECT_EQ(key_hex(wrap_key_for(kUuidA)), key_hex(wrap));
  auto opened = aead_open_key(wrap, {}, std::string_view(file).substr(4));
  ASSERT_TRUE(opened);
  EXPECT_EQ(key_hex(*opened), key);
}

TEST(SecretStore, OlderPlainKeyIsUpgradedAndStillOpensEarlierSecrets) {
  TempHome home;
  SecretStore no_id(std::nullopt);
  SecretKey plain = SecretKey::random();
  test::put_file(secrets_key_path(), plain.view());
  ASSERT_TRUE(no_id.write_secret("cloud-link", "the link"));
  EXPECT_EQ(test::file_text(secrets_key_path()).size(), 32u) << "without an id the file stays plain";

  SecretStore with_id(kUuidA);
  EXPECT_EQ(with_id.read_secret("cloud-link"), "the link");
  std::string upgraded = test::file_text(secrets_key_path());
  ASSERT_EQ(upgraded.size(), 76u);
  EXPECT_EQ(test::file_mode(secrets_key_path()), 0600u);
  EXPECT_EQ(must_load(with_id), key_hex(plain));
  auto parsed = with_id.parse_store_key_file(secrets_key_path(), upgraded);
  ASSERT_TRUE(std::holds_alternative<SecretKey>(parsed));
  EXPECT_EQ(key_hex(std::get<SecretKey>(parsed)), key_hex(plain));
  // No temporary file of the rewrite is left behind.
  EXPECT_EQ(names_in(home.data_dir()), (std::set<std::string>{"secrets", "secrets.key"}));
}

TEST(SecretStore, KeyFromAnotherComputerIsMovedAsideAndNothingIsLost) {
  TempHome home;
  SecretStore a(kUuidA);
  std::string key_a = must_load(a);
  ASSERT_TRUE(a.write_secret("cloud-link", "link of A"));
  ASSERT_TRUE(a.write_secret("cloud-tunnel-token", "tunnel of A"));
  (void)take_key_reset_flag();

  SecretStore b(kUuidB);
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.read_secret("cloud-link"), std::nullopt);
  EXPECT_EQ(b.read_secret("cloud-tunnel-token"), std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();

  const std::string copied =
      "secrets: this folder was copied from another computer; its sign-in does not move with "
      "it — sign in again on this computer\n";
  auto at = err.find(copied);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(copied, at + 1), std::string::npos) << "printed once";
  // The first read had already read the old blob: one authentication line
  // for it, nothing for the later name whose file was moved.
  EXPECT_NE(err.find("secrets: stored secret 'cloud-link' is present but unreadable "
                     "(authentication failed — wrong key, or the blob was altered) — this "
                     "machine will behave as if it has none"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("cloud-tunnel-token"), std::string::npos) << err;

  EXPECT_TRUE(take_key_reset_flag());
  EXPECT_FALSE(take_key_reset_flag()) << "taking the flag clears it";

  // The new computer has a key of its own, written in the current form.
  std::string key_b = must_load(b);
  EXPECT_NE(key_b, key_a);
  EXPECT_EQ(test::file_text(secrets_key_path()).size(), 76u);
  ASSERT_TRUE(b.write_secret("cloud-link", "link of B"));
  EXPECT_EQ(b.read_secret("cloud-link"), "link of B");

  // The moved files keep what the first computer had.
  std::string moved_key, moved_dir;
  for (const auto& n : names_in(home.data_dir())) {
    if (n.rfind("secrets.key.other-computer-", 0) == 0) moved_key = n;
    if (n.rfind("secrets.other-computer-", 0) == 0) moved_dir = n;
  }
  ASSERT_FALSE(moved_key.empty());
  ASSERT_FALSE(moved_dir.empty());
  auto seconds = [](const std::string& n) { return n.substr(n.find("other-computer-") + 15); };
  EXPECT_EQ(seconds(moved_key), seconds(moved_dir)) << "both carry the same seconds";
  EXPECT_FALSE(seconds(moved_key).empty());
  auto old_key = a.parse_store_key_file("k", test::file_text(home.data_dir() + "/" + moved_key));
  ASSERT_TRUE(std::holds_alternative<SecretKey>(old_key));
  EXPECT_EQ(key_hex(std::get<SecretKey>(old_key)), key_a);
  auto blob = test::file_text(home.data_dir() + "/" + moved_dir + "/cloud-link.bin");
  EXPECT_EQ(aead_open(std::get<SecretKey>(old_key), {}, blob), "link of A");
  EXPECT_FALSE(take_key_reset_flag()) << "later operations find a key of this computer";
}

TEST(SecretStore, DamagedOrNewerKeyFilesAreRefusedAndNeverOverwritten) {
  struct Case {
    std::string content;
    std::optional<std::string> uuid;
    std::string error;  // "{}" stands for the path
  };
  std::string wrapped_shape = "QOK2" + std::string(72, 'x');
  const Case cases[] = {
      {"QOK3" + std::string(72, 'a'), kUuidA,
       "{} was written by a newer version of quarlo — update required"},
      {"QOK9", kUuidA, "{} was written by a newer version of quarlo — update required"},
      {std::string(33, 'k'), kUuidA, "{} is not a 32-byte key"},
      {"QOK2" + std::string(71, 'x'), kUuidA, "{} is not a 32-byte key"},
      {"QOK1" + std::string(72, 'x'), kUuidA, "{} is not a 32-byte key"},
      {"", kUuidA, "{} is not a 32-byte key"},
      {wrapped_shape, std::nullopt, "this computer's id is unavailable; secrets are locked"},
  };
  for (const Case& c : cases) {
    TempHome home;
    test::put_file(secrets_key_path(), c.content);
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos)
      expected.replace(at, 2, secrets_key_path());
    SecretStore store(c.uuid);
    auto k = store.load_store_key();
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), expected);
    auto w = store.write_secret("name", "v");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), expected);
    auto s = store.seal_record("ad", "text");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), expected);
    testing::internal::CaptureStderr();
    test::put_file(secret_path("name"), std::string(60, 'z'));
    EXPECT_EQ(store.read_secret("name"), std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(" + expected + ")"),
              std::string::npos);
    EXPECT_EQ(test::file_text(secrets_key_path()), c.content) << "left as it was";
    EXPECT_FALSE(take_key_reset_flag());
  }
}

TEST(SecretStore, NamedSecretsRoundTripAndAreReplacedWhole) {
  TempHome home;
  SecretStore store(kUuidA);
  std::string binary("\0\x01\xff value", 9);
  ASSERT_TRUE(store.write_secret("cloud-link", binary));
  EXPECT_EQ(store.read_secret("cloud-link"), binary);
  std::string path = secret_path("cloud-link");
  EXPECT_EQ(path, home.data_dir() + "/secrets/cloud-link.bin");
  EXPECT_EQ(test::file_text(path).size(), 24 + binary.size() + 16);
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::file_mode(secrets_dir()), 0700u);

  ASSERT_TRUE(store.write_secret("cloud-link", ""));
  EXPECT_EQ(store.read_secret("cloud-link"), "");
  EXPECT_EQ(names_in(secrets_dir()), std::set<std::string>{"cloud-link.bin"})
      << "replaced by rename, no temporary file left";

  EXPECT_EQ(store.read_secret("never-written"), std::nullopt);
  ASSERT_TRUE(store.delete_secret("cloud-link"));
  EXPECT_EQ(store.read_secret("cloud-link"), std::nullopt);
  EXPECT_TRUE(store.delete_secret("cloud-link")) << "deleting a missing secret succeeds";
}

TEST(SecretStore, UnreadableNamedSecretsAreLoggedAndTreatedAsAbsent) {
  TempHome home;
  SecretStore store(kUuidA);
  ASSERT_TRUE(store.write_secret("good", "value"));
  std::string good = test::file_text(secret_path("good"));
  std::string flipped = good;
  flipped[30] = static_cast<char>(flipped[30] ^ 0x01);
  struct Case {
    std::string blob;
    std::string reason;
  };
  const Case cases[] = {
      {std::string(10, 'b'), "blob shorter than a nonce"},
      {std::string(24, 'n'), "authentication failed — wrong key, or the blob was altered"},
      {flipped, "authentication failed — wrong key, or the blob was altered"},
  };
  for (const Case& c : cases) {
    test::put_file(secret_path("bad"), c.blob);
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.read_secret("bad"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "secrets: stored secret 'bad' is present but unreadable (" + c.reason +
                  ") — this machine will behave as if it has none\n");
    EXPECT_EQ(test::file_text(secret_path("bad")), c.blob) << "left until the next write";
  }
  ASSERT_TRUE(store.write_secret("bad", "mended"));
  EXPECT_EQ(store.read_secret("bad"), "mended");
}

TEST(SecretStore, SecretNamesCannotLeaveTheFolder) {
  TempHome home;
  SecretStore store(kUuidA);
  for (std::string name : {"../escape", "a/b", "", ".hidden", "with space"}) {
    auto w = store.write_secret(name, "x");
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error(), "invalid secret name");
    EXPECT_FALSE(store.delete_secret(name)) << name;
    EXPECT_EQ(store.read_secret(name), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(home.data_dir() + "/escape.bin"));
  EXPECT_TRUE(store.write_secret("cloud-tunnel_hostname.v2", "ok"));
}

TEST(SealedRecord, RoundTripsWithItsAssociatedDataOnly) {
  TempHome home;
  SecretStore store(kUuidA);
  auto sealed = store.seal_record("quarlo audit log v1.0 2024-01-05", "{\"a\":1}");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->substr(0, 3), "e1:");
  auto raw = base64_decode(sealed->substr(3));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 24u + 7u + 16u);
  EXPECT_EQ(text_of(store.open_sealed_record("quarlo audit log v1.0 2024-01-05", *sealed)), "{\"a\":1}");
  auto wrong = store.open_sealed_record("quarlo audit log v1.0 2024-01-06", *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "authentication failed — wrong key, or the record was altered");

  // The same record under a key the caller loaded.
  auto key = store.load_store_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(text_of(open_sealed_record_with(*key, "quarlo audit log v1.0 2024-01-05", *sealed)),
            "{\"a\":1}");
  auto again = seal_record_with(*key, "x", "y");
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(store.open_sealed_record("x", *again)), "y");
  EXPECT_NE(*store.seal_record("x", "y"), *again) << "a fresh nonce every time";
}

TEST(SealedRecord, EmptyPlaintextSealsToFortyBytes) {
  TempHome home;
  SecretStore store(kUuidA);
  auto sealed = store.seal_record("ad", "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 3u + 56u);
  EXPECT_EQ(sealed->substr(0, 3), "e1:");
  EXPECT_EQ(text_of(store.open_sealed_record("ad", *sealed)), "");
}

TEST(SealedRecord, MalformedTextsFailInTheirOrder) {
  TempHome home;
  SecretStore store(kUuidA);
  auto sealed = *store.seal_record("ad", "hello");
  std::string altered = sealed;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "not a sealed record"},
      {"e1", "not a sealed record"},
      {"E1:" + sealed.substr(3), "not a sealed record"},
      {"x1:" + sealed.substr(3), "not a sealed record"},
      {"e1:@@@@", "not base64"},
      {"e1:" + sealed.substr(3) + "\n", "not base64"},
      {"e1:" + sealed.substr(3, 8) + " " + sealed.substr(11), "not base64"},
      {"e1:" + base64_encode(std::string(39, 'q')), "record shorter than nonce + tag"},
      {"e1:", "record shorter than nonce + tag"},
      {"e1:" + base64_encode(std::string(40, 'q')),
       "authentication failed — wrong key, or the record was altered"},
      {altered, "authentication failed — wrong key, or the record was altered"},
  };
  for (const Case& c : cases) {
    auto r = store.open_sealed_record("ad", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The format checks come before the key is needed: no key file is made.
  TempHome other;
  auto r = store.open_sealed_record("ad", "e1:@@@@");
  EXPECT_EQ(r.error(), "not base64");
  EXPECT_FALSE(fs::exists(secrets_key_path()));
}

TEST(SecretStore, ThisComputersStoreUsesItsMachineId) {
  TempHome home;
  auto id = platform_uuid();
  ASSERT_TRUE(write_secret("probe", "value"));
  EXPECT_EQ(read_secret("probe"), "value");
  EXPECT_EQ(test::file_text(secrets_key_path()).size(), id ? 76u : 32u);
  if (id) {
    EXPECT_EQ(key_hex(*machine_wrap_key()), key_hex(wrap_key_for(*id)));
  } else {
    EXPECT_FALSE(machine_wrap_key());
  }
  auto sealed = seal_audit_record("ad", "text");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(text_of(open_sealed_record("ad", *sealed)), "text");
  ASSERT_TRUE(delete_secret("probe"));
  EXPECT_EQ(read_secret("probe"), std::nullopt);
}

// Every racer must end with the key that is on disk.
void expect_one_key(const std::vector<std::optional<std::string>>& keys,
                    const SecretStore& store) {
  std::string on_disk = must_load(store);
  for (const auto& k : keys) {
    ASSERT_TRUE(k.has_value()) << "a racer failed";
    EXPECT_EQ(*k, on_disk);
  }
}

TEST(SecretStoreRace, ProcessesCreatingTheKeyTogetherEndWithOneKey) {
  for (const std::optional<std::string>& uuid : {std::optional<std::string>(kUuidA),
                                                 std::optional<std::string>()}) {
    for (int round = 0; round < 5; ++round) {
      TempHome home;
      SecretStore store(uuid);
      auto keys = test::race_processes(6, [&] {
        auto k = store.load_store_key();
        return k ? key_hex(*k) : "error: " + k.error();
      });
      expect_one_key(keys, store);
      EXPECT_EQ(names_in(home.data_dir()), std::set<std::string>{"secrets.key"})
          << "no temporary file left";
    }
  }
}

TEST(SecretStoreRace, ThreadsCreatingTheKeyTogetherEndWithOneKey) {
  TempHome home;
  SecretStore store(kUuidA);
  std::vector<std::optional<std::string>> keys(8);
  std::vector<std::thread> threads;
  for (auto& slot : keys)
    threads.emplace_back([&store, &slot] {
      auto k = store.load_store_key();
      if (k) slot = key_hex(*k);
    });
  for (auto& t : threads) t.join();
  expect_one_key(keys, store);
}

TEST(SecretStoreRace, ProcessesFindingAForeignKeyTogetherMoveItAsideOnce) {
  for (int round = 0; round < 3; ++round) {
    TempHome home;
    SecretStore a(kUuidA);
    std::string key_a = must_load(a);
    ASSERT_TRUE(a.write_secret("cloud-link", "link of A"));
    SecretStore b(kUuidB);
    auto keys = test::race_processes(5, [&] {
      auto k = b.load_store_key();
      return k ? key_hex(*k) : "error: " + k.error();
    });
    expect_one_key(keys, b);
    int moved_keys = 0;
    for (const auto& n : names_in(home.data_dir())) {
      if (n.rfind("secrets.key.other-computer-", 0) != 0) continue;
      ++moved_keys;
      auto old = a.parse_store_key_file("k", test::file_text(home.data_dir() + "/" + n));
      ASSERT_TRUE(std::holds_alternative<SecretKey>(old));
      EXPECT_EQ(key_hex(std::get<SecretKey>(old)), key_a) << "the first computer's key is kept";
    }
    EXPECT_EQ(moved_keys, 1);
  }
}

}  // namespace
}  // namespace quarlo
