// The signature check of an update against real `minisign` signatures.
#include <gtest/gtest.h>

#include "cloud/update_install.h"
#include "lib/encoding.h"
#include "support/minisign_keys.h"

namespace quarlo {
namespace {

const std::string kArchive = std::string("\x1f\x8b archive bytes \0\x01\x02", 21) + std::string(5000, 'q');

TEST(UpdateVerify, RealSignaturesAndEveryRefusal) {
  test::MinisignKeys keys, stranger;
  ASSERT_TRUE(keys.ok() && stranger.ok());
  const std::string name = expected_archive_name("1.2.0");
  const std::string comment = test::minisign_comment(name);
  const std::string prehashed = keys.sign(kArchive, comment, true);
  const std::string legacy = keys.sign(kArchive, comment, false);
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos) << prehashed;  // "ED": the prehashed form
  ASSERT_NE(legacy.find("\nRW"), std::string::npos);     // "Ed": the legacy form

  std::string damaged = kArchive;
  damaged[100] ^= 0x01;
  std::string comment_changed = prehashed;
  comment_changed.replace(comment_changed.find("timestamp:"), 10, "timestamp:9");
  const std::string base = keys.public_base64();

  struct Case {
    std::string what, key, signature, archive;
    std::optional<std::string> refusal;
  };
  const std::string mismatch = "the update does not match its signature (damaged or tampered with)";
  const std::vector<Case> cases = {
      {"prehashed", base, prehashed, kArchive, std::nullopt},
      {"legacy", base, legacy, kArchive, std::nullopt},
      {"prehashed as Base64", base, base64_encode(prehashed), kArchive, std::nullopt},
      {"legacy as Base64", base, base64_encode(legacy), kArchive, std::nullopt},
      {"key given as text", keys.public_text(), prehashed, kArchive, std::nullopt},
      {"one byte changed", base, prehashed, damaged, mismatch},
      {"one byte changed, legacy", base, legacy, damaged, mismatch},
      {"trusted comment changed", base, comment_changed, kArchive, mismatch},
      {"another key", stranger.public_base64(), prehashed, kArchive,
       "the update is signed by a key this program does not trust"},
      {"another file", base, keys.sign(kArchive, test::minisign_comment(expected_archive_name("8.0.0"))),
       kArchive, "the signature is for " + expected_archive_name("8.0.0") + ", not " + name},
      {"no file named", base, keys.sign(kArchive, "timestamp:1765900000"), kArchive,
       "the signature is for an unnamed file, not " + name},
      {"not a signature", base, "xyz", kArchive, "the signature is not in a form we know"},
      {"Base64 of no UTF-8", base, base64_encode(std::string("\xff\xfe")), kArchive,
       "the signature is not in a form we know"},
      {"signature lines missing", base, "untrusted comment: x\nRWQ\n", kArchive,
       "the update's signature is unreadable"},
      {"empty built-in key", "", prehashed, kArchive, "the built-in update key is unreadable"},
      {"key of the wrong length", base64_encode(std::string("untrusted comment: k\nRWQAAAA=\n")),
       prehashed, kArchive, "the built-in update key is unreadable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_update(c.key, c.signature, c.archive, name), c.refusal) << c.what;
}

TEST(UpdateVerify, VersionNames) {
  for (const char* yes : {"1.2.3", "0.5.0", "1.4.1-beta", "1.0.0+b.7"})
    EXPECT_TRUE(is_version_name(yes)) << yes;
  for (const char* no : {"notes", "1.2", "../1.2.3", "1.2.3/x", "latest", "1.2.3 ", ""})
    EXPECT_FALSE(is_version_name(no)) << no;
}

}  // namespace
}  // namespace quarlo
