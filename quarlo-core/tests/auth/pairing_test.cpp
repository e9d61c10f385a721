// The pairing store (`pairing.json`) and the codes issued into it: reading
// every kind of file, the written form, the 30-minute pruning, and what an
// issued code and its QR payload hold, and redeeming a code.
#include "auth/pairing.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <variant>

#include "foundation/home.h"
#include "foundation/host.h"
#include "lib/digest.h"
#include "lib/encoding.h"
#include "support/json_text.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;

constexpr const char* kHash = "0000000000000000000000000000000000000000000000000000000000000000";

// Files in the data directory whose names start with the prefix.
std::vector<std::string> data_files_starting(const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(data_dir().c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string_view(e->d_name).starts_with(prefix)) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

PairingEntry entry(std::string label, std::uint64_t expires_at) {
  return PairingEntry{kHash, std::move(label), expires_at, std::nullopt, std::nullopt, std::nullopt};
}

TEST(PairingStore, FilesThatAreNotAStoreReadAsEmpty) {
  test::TempHome home;
  EXPECT_TRUE(load_pairing_entries().empty());  // missing
  const char* texts[] = {
      "[]",
      "{}",
      "[{\"codeHash\": \"h\"",
      "[] x",
      "\xff[]",
      // One entry lacking its label spoils the whole file, not just itself.
      R"([{"codeHash": "a", "label": "ok", "expiresAt": 1},
          {"codeHash": "b", "expiresAt": 2}])",
      R"([{"codeHash": "a", "label": "x", "label": "y", "expiresAt": 1}])",
      R"([{"codeHash": "a", "label": "x", "expiresAt": -1}])",
      R"([{"codeHash": "a", "label": "x", "expiresAt": 1.5}])",
      R"([{"codeHash": "a", "label": 7, "expiresAt": 1}])",
  };
  for (const char* t : texts) {
    test::put_file(pairing_path(), t);
    EXPECT_TRUE(load_pairing_entries().empty()) << t;
  }
}

TEST(PairingStore, NullsAbsentMembersAndWholeNumberLifetimes) {
  test::TempHome home;
  test::put_file(pairing_path(), R"([
    {"codeHash": "a", "label": "x", "expiresAt": 5, "deviceTtlDays": 30, "newer": {"k": 1}},
    {"codeHash": "b", "label": "y", "expiresAt": 6, "deviceTtlDays": null, "consumedAt": null,
     "allowedRoots": null},
    {"codeHash": "c", "label": "z", "expiresAt": 7, "deviceTtlDays": 0.5, "allowedRoots": []}])");
  auto entries = load_pairing_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].deviceTtlDays, 30.0);
  EXPECT_EQ(entries[1].deviceTtlDays, std::nullopt);
  EXPECT_EQ(entries[1].allowedRoots, std::nullopt);
  EXPECT_EQ(entries[2].allowedRoots, std::vector<std::string>{});
  ASSERT_TRUE(save_pairing_entries(entries));
  // 30 days keep a fraction, nulls and unknown members are gone, an empty
  // folder list stays "[]".
  EXPECT_EQ(test::file_text(pairing_path()),
            "[\n"
            "  {\n"
            "    \"codeHash\": \"a\",\n"
            "    \"label\": \"x\",\n"
            "    \"expiresAt\": 5,\n"
            "    \"deviceTtlDays\": 30.0\n"
            "  },\n"
            "  {\n"
            "    \"codeHash\": \"b\",\n"
            "    \"label\": \"y\",\n"
            "    \"expiresAt\": 6\n"
            "  },\n"
            "  {\n"
            "    \"codeHash\": \"c\",\n"
            "    \"label\": \"z\",\n"
            "    \"expiresAt\": 7,\n"
            "    \"deviceTtlDays\": 0.5,\n"
            "    \"allowedRoots\": []\n"
            "  }\n"
            "]");
  EXPECT_EQ(test::file_mode(pairing_path()) & 0777, 0600u);
  ASSERT_TRUE(save_pairing_entries({}));
  EXPECT_EQ(test::file_text(pairing_path()), "[]");
}

TEST(PairingStore, FullOrderOfMembersWhenEveryOneIsThere) {
  test::TempHome home;
  PairingEntry e = entry("l", 9);
  e.consumedAt = "2024-05-01T10:00:00.123Z";
  e.deviceTtlDays = 1.25;
  e.allowedRoots = std::vector<std::string>{"/srv/a"};
  ASSERT_TRUE(save_pairing_entries({e}));
  EXPECT_EQ(test::file_text(pairing_path()),
            std::string("[\n  {\n    \"codeHash\": \"") + kHash +
                "\",\n    \"label\": \"l\",\n    \"expiresAt\": 9,\n"
                "    \"deviceTtlDays\": 1.25,\n    \"consumedAt\": \"2024-05-01T10:00:00.123Z\",\n"
                "    \"allowedRoots\": [\n      \"/srv/a\"\n    ]\n  }\n]");
  EXPECT_EQ(load_pairing_entries(), std::vector<PairingEntry>{e});
}

TEST(PairingStore, PruningKeepsEntriesForThirtyMinutes) {
  constexpr std::uint64_t kMin = 60000;
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* what;
    PairingEntry e;
    bool kept;
  };
  auto consumed = [&](std::string at) {
    PairingEntry e = entry("c", now);  // its expiry plays no part once used
    e.consumedAt = std::move(at);
    return e;
  };
  const Case cases[] = {
      {"live", entry("a", now + 1), true},
      {"lapsed 1799999 ms ago", entry("a", now - 1799999), true},
      {"lapsed 1800000 ms ago", entry("a", now - 1800000), false},
      {"expiry near the largest number", entry("a", ~std::uint64_t{0} - 5), true},
      {"consumed 29 minutes ago", consumed("2023-11-14T21:44:20.000Z"), true},
      {"consumed 30 minutes ago", consumed("2023-11-14T21:43:20.000Z"), false},
      {"consumed in the future", consumed("2030-01-01T00:00:00Z"), true},
      {"consumed at an unreadable time", consumed("yesterday"), false},
  };
  // The consumption times above are stated against this wall time.
  ASSERT_EQ(iso8601_from_unix(static_cast<std::int64_t>(now / 1000)), "2023-11-14T22:13:20Z");
  ASSERT_EQ(now - 29 * kMin, *parse_timestamp_ms("2023-11-14T21:44:20.000Z"));
  std::vector<PairingEntry> all;
  std::vector<PairingEntry> want;
  for (const auto& c : cases) {
    std::vector<PairingEntry> one{c.e};
    EXPECT_EQ(prune_pairing_entries(one, now), !c.kept) << c.what;
    EXPECT_EQ(one.size(), c.kept ? 1u : 0u) << c.what;
    all.push_back(c.e);
    if (c.kept) want.push_back(c.e);
  }
  EXPECT_TRUE(prune_pairing_entries(all, now));
  EXPECT_EQ(all, want);  // the order of the rest is kept
  EXPECT_FALSE(prune_pairing_entries(all, now));
}

TEST(PairingCodes, AnIssuedCodeIsStoredOnlyAsItsHash) {
  test::TempHome home;
  const std::uint64_t before = unix_ms_now();
  auto code = issue_pairing_code(" Kitchen iPad ", 0.5, std::vector<std::string>{"/srv/x"});
  const std::uint64_t after = unix_ms_now();
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(code->size(), 22u);
  for (char c : *code)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *code;
  auto entries = load_pairing_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].codeHash, sha256_hex(*code));
  EXPECT_EQ(entries[0].label, " Kitchen iPad ");  // stored as given
  EXPECT_GE(entries[0].expiresAt, before + 900000);
  EXPECT_LE(entries[0].expiresAt, after + 900000);
  EXPECT_EQ(entries[0].deviceTtlDays, 0.5);
  EXPECT_EQ(entries[0].consumedAt, std::nullopt);
  EXPECT_EQ(entries[0].allowedRoots, std::vector<std::string>{"/srv/x"});
  EXPECT_EQ(test::file_text(pairing_path()).find(*code), std::string::npos);
  EXPECT_EQ(test::file_mode(pairing_path()) & 0777, 0600u);

  // A second code: different, appended; an empty folder list means none.
  auto second = issue_pairing_code("rotate", std::nullopt, std::vector<std::string>{});
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *code);
  entries = load_pairing_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].codeHash, sha256_hex(*second));
  EXPECT_EQ(entries[1].allowedRoots, std::nullopt);
  EXPECT_EQ(entries[1].deviceTtlDays, std::nullopt);
}

TEST(PairingCodes, IssuingPrunesDeadEntriesAndKeepsADamagedFileAside) {
  test::TempHome home;
  PairingEntry dead = entry("dead", 1000);
  PairingEntry live = entry("live", unix_ms_now() + 60000);
  ASSERT_TRUE(save_pairing_entries({dead, live}));
  ASSERT_TRUE(issue_pairing_code("new", std::nullopt, std::nullopt));
  auto entries = load_pairing_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], live);
  EXPECT_EQ(entries[1].label, "new");

  // A file that is not a store reads as empty and is replaced by the new
  // entry alone, but what it held is kept in a copy first.
  test::put_file(pairing_path(), "{\"not\": \"a list\"}");
  ASSERT_TRUE(issue_pairing_code("after", std::nullopt, std::nullopt));
  entries = load_pairing_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "after");
  auto copies = data_files_starting("pairing.json.damaged-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::file_text(data_dir() + "/" + copies[0]), "{\"not\": \"a list\"}");
  EXPECT_EQ(test::file_mode(data_dir() + "/" + copies[0]) & 0777, 0600u);
}

TEST(PairingCodes, AFailedWriteIssuesNothingAndChangesNothing) {
  test::TempHome home;
  ASSERT_TRUE(ensure_data_dir());
  // A folder where the file should be: it can be neither read nor replaced.
  ASSERT_EQ(::mkdir(pairing_path().c_str(), 0700), 0);
  auto code = issue_pairing_code("x", std::nullopt, std::nullopt);
  ASSERT_FALSE(code);
  EXPECT_FALSE(code.error().empty());
  struct stat st {};
  ASSERT_EQ(::stat(pairing_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(PairingCodes, CodesIssuedAtOnceAreAllKept) {
  test::TempHome home;
  std::vector<std::thread> threads;
  std::vector<std::string> codes(16);
  for (std::size_t i = 0; i < codes.size(); ++i)
    threads.emplace_back([&, i] { codes[i] = issue_pairing_code("p", std::nullopt, std::nullopt).value_or(""); });
  for (auto& t : threads) t.join();
  auto entries = load_pairing_entries();
  ASSERT_EQ(entries.size(), codes.size());
  std::set<std::string> hashes;
  for (const auto& e : entries) hashes.insert(e.codeHash);
  for (const auto& c : codes) EXPECT_TRUE(hashes.contains(sha256_hex(c))) << c;
}

TEST(PairingCodes, ThePayloadNamesThisComputer) {
  test::TempHome home;
  Json p = pairing_qr_payload("ws://192.168.1.5:38787/ws", "abc");
  EXPECT_EQ(json::dump(p), R"({"hid":")" + host_id() + R"(","hk":")" +
                               base64url_encode(host_key().public_key().data(), 32) +
                               R"(","pair":"abc","url":"ws://192.168.1.5:38787/ws","v":1})");
  const std::string hk = p["hk"];
  EXPECT_EQ(hk.size(), 43u);
  auto key = base64url_decode(hk);
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::equal(key->begin(), key->end(), host_key().public_key().begin()));
  EXPECT_EQ(pairing_qr_payload("u", "c")["hid"], p["hid"]);
  EXPECT_EQ(pairing_qr_payload("u", "c")["hk"], p["hk"]);
}

// ---- redeeming ----

TEST(PairingRedeem, EachOutcomeAndWhatItWrites) {
  test::TempHome home;
  constexpr std::uint64_t kNow = 1700000000000;
  const std::string live = sha256_hex("live"), used = sha256_hex("used"),
                    lapsed = sha256_hex("lapsed");

  // An empty store: unknown, and no file appears.
  EXPECT_TRUE(std::holds_alternative<PairingUnknown>(redeem_pairing_code(live, kNow)));
  EXPECT_NE(::access(pairing_path().c_str(), F_OK), 0);

  // Written compactly: a rewrite would come out pretty-printed.
  const std::string compact =
      "[{\"codeHash\":\"" + live + "\",\"label\":\"Office\",\"expiresAt\":" +
      std::to_string(kNow + 1) + ",\"deviceTtlDays\":2.5,\"allowedRoots\":[\"/srv\"]}," +
      "{\"codeHash\":\"" + used + "\",\"label\":\"pair\",\"expiresAt\":" +
      std::to_string(kNow + 1) + ",\"consumedAt\":\"2023-11-14T22:13:00.000Z\"}," +
      "{\"codeHash\":\"" + lapsed + "\",\"label\":\"pair\",\"expiresAt\":" +
      std::to_string(kNow) + "}]";
  test::put_file(pairing_path(), compact);
  EXPECT_TRUE(std::holds_alternative<PairingUnknown>(redeem_pairing_code(sha256_hex("x"), kNow)));
  EXPECT_TRUE(std::holds_alternative<PairingSpent>(redeem_pairing_code(used, kNow)));
  // Expired at exactly its expiry time.
  EXPECT_TRUE(std::holds_alternative<PairingExpired>(redeem_pairing_code(lapsed, kNow)));
  EXPECT_EQ(test::file_text(pairing_path()), compact) << "refusals that prune nothing write nothing";

  auto outcome = redeem_pairing_code(live, kNow);
  auto* redeemed = std::get_if<PairingRedeemed>(&outcome);
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(redeemed->label, "Office");
  EXPECT_EQ(redeemed->deviceTtlDays, 2.5);
  EXPECT_EQ(redeemed->allowedRoots, (std::vector<std::string>{"/srv"}));
  auto entries = load_pairing_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].consumedAt, "2023-11-14T22:13:20.000Z");
  EXPECT_TRUE(std::holds_alternative<PairingSpent>(redeem_pairing_code(live, kNow + 1)));

  // Half an hour after the use and the expiry, everything is pruned on the
  // way to an unknown answer, and the file says so.
  EXPECT_TRUE(std::holds_alternative<PairingUnknown>(
      redeem_pairing_code(live, kNow + 1 + kPairingGraceMs)));
  EXPECT_EQ(test::file_text(pairing_path()), "[]");
}

}  // namespace
}  // namespace quarlo
