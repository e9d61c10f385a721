// Audit upkeep: retention, listing, deleting and pruning day files, the
// recording switch, system entries and the key-reset entry.
#include "foundation/audit_upkeep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/home.h"
#include "lib/env.h"
#include "lib/files.h"
#include "platform/platform_uuid.h"
#include "foundation/secret_store.h"
#include "support/audit_entries.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;
using test::file_text;
using test::put_file;

class AuditUpkeepTest : public testing::Test {
 protected:
  test::TempHome home;
  test::SettingsEnv env;

  // An entry in the given day's file, through the real writer.
  void write_entry(const std::string& day) {
    record_audit_event("dev", "full", AuditKind::kSessionCreate, "s1", Json::object(),
                       day + "T12:00:00Z");
  }
  std::string day_file(const std::string& day) { return audit_dir() + "/" + day + ".jsonl"; }
};

TEST_F(AuditUpkeepTest, RetentionDaysFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t days;
  };
  const Case cases[] = {{std::nullopt, 30}, {"+7", 7},         {" 7 ", 7},     {"-1", 30},
                        {"7d", 30},         {"", 30},          {"+", 30},      {"0", 0},
                        {"4294967295", 4294967295u},            {"4294967296", 30},
                        {"\xff", 30}};
  for (const auto& c : cases) {
    test::ScopedEnv v("QUARLO_AUDIT_DAYS", c.value);
    EXPECT_EQ(audit_retention_days(), c.days) << c.value.value_or("(unset)");
  }
}

TEST(CollectLines, SplitsAtLineFeedsDroppingOneCarriageReturn) {
  EXPECT_EQ(collect_lines(""), std::vector<std::string>{});
  EXPECT_EQ(collect_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collect_lines("a\r\n\r\r\nc"), (std::vector<std::string>{"a", "\r", "c"}));
  EXPECT_EQ(collect_lines("\n\n"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(collect_lines(" x \r"), (std::vector<std::string>{" x "}));
}

TEST(ParseAuditDay, DaysSinceTheEpoch) {
  EXPECT_EQ(parse_audit_day("1970-01-01"), 0);
  EXPECT_EQ(parse_audit_day("2000-03-01"), 11017);
  EXPECT_EQ(parse_audit_day("2026-03-31"), 20543);
  EXPECT_EQ(*parse_audit_day("2024-03-01") - *parse_audit_day("2024-02-28"), 2) << "leap year";
  EXPECT_TRUE(parse_audit_day("2026-13-40")) << "ranges are not checked";
  EXPECT_EQ(parse_audit_day("2026-3-31"), std::nullopt);
  EXPECT_EQ(parse_audit_day("2026/03/31"), std::nullopt);
}

TEST_F(AuditUpkeepTest, ListsOnlyDayFilesNewestFirst) {
  EXPECT_TRUE(list_audit_days().empty()) << "no folder: no days";
  for (auto name : {"2026-03-01.jsonl", "2026-03-10.jsonl", "2025-12-31.jsonl", "2026-3-2.jsonl",
                    "2026-03-05.jsonl.tmp", "notes.txt", ".recording", "2026-03-04.JSONL"})
    put_file(audit_dir() + "/" + name, "");
  EXPECT_EQ(list_audit_days(),
            (std::vector<std::string>{"2026-03-10", "2026-03-01", "2025-12-31"}));
}

TEST_F(AuditUpkeepTest, DeletingADayRestartsItsNumbering) {
  const std::string day = "2026-03-05";
  write_entry(day);
  write_entry(day);
  EXPECT_FALSE(delete_audit_day("2026-03-06")) << "no file";
  EXPECT_FALSE(delete_audit_day("../config")) << "not a day name";
  EXPECT_TRUE(delete_audit_day(day));
  EXPECT_EQ(file_text(day_file(day)), "(missing)");
  EXPECT_EQ(audit_log().cached_seq(day), std::nullopt);
  write_entry(day);
  auto entries = test::all_audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].seq, 1u);
}

TEST_F(AuditUpkeepTest, PruningKeepsTodayAndTheDaysBeforeIt) {
  for (auto day : {"2026-02-28", "2026-03-01", "2026-03-02", "2026-03-31", "2026-04-01"})
    write_entry(day);
  put_file(audit_dir() + "/2026-1-1.jsonl", "not a day file");
  // The prune entry itself lands in the file of the real current day, later
  // than every day named here, so it always stays.
  auto removed = prune_audit_days("2026-03-31", 30);
  EXPECT_EQ(removed, (std::vector<std::string>{"2026-02-28", "2026-03-01"}));
  EXPECT_EQ(file_text(day_file("2026-03-01")), "(missing)");
  EXPECT_NE(file_text(day_file("2026-03-02")), "(missing)");
  EXPECT_NE(file_text(day_file("2026-04-01")), "(missing)") << "a later day stays";
  EXPECT_EQ(file_text(audit_dir() + "/2026-1-1.jsonl"), "not a day file");

  auto prunes = test::audit_entries_of(AuditKind::kAuditPrune);
  ASSERT_EQ(prunes.size(), 1u);
  EXPECT_EQ(prunes[0].actor, "system");
  EXPECT_EQ(prunes[0].role, "system");
  EXPECT_EQ(prunes[0].detail, (Json{{"days", {"2026-02-28", "2026-03-01"}}, {"keepDays", 30}}));

  EXPECT_TRUE(prune_audit_days("2026-03-31", 30).empty()) << "nothing left to remove";
  EXPECT_EQ(test::audit_entries_of(AuditKind::kAuditPrune).size(), 1u) << "and nothing recorded";
  EXPECT_TRUE(prune_audit_days("2026-03-31", 0).empty()) << "0 keeps everything";
  EXPECT_TRUE(prune_audit_days("garbage", 1).empty());

  EXPECT_EQ(prune_audit_days("2026-03-31", 1), (std::vector<std::string>{"2026-03-02"}));
  EXPECT_NE(file_text(day_file("2026-03-31")), "(missing)") << "keep 1 leaves today";
}

TEST_F(AuditUpkeepTest, PruningWithAuditOffRemovesButRecordsNothing) {
  write_entry("2020-01-01");
  test::ScopedEnv off("QUARLO_AUDIT", "off");
  EXPECT_EQ(prune_audit_days("2026-03-31", 30), std::vector<std::string>{"2020-01-01"});
  EXPECT_TRUE(list_audit_days().empty());
}

TEST_F(AuditUpkeepTest, RecordingSwitchFollowsTheAuditSetting) {
  // First sight with audit on: remembered, nothing recorded.
  sync_audit_recording_state("start");
  EXPECT_EQ(file_text(audit_recording_path()), "on");
  EXPECT_TRUE(test::all_audit_entries().empty());

  test::ScopedEnv off("QUARLO_AUDIT", "off");
  sync_audit_recording_state("start");
  sync_audit_recording_state("start");
  EXPECT_EQ(file_text(audit_recording_path()), "off");
  auto entries = test::all_audit_entries();
  ASSERT_EQ(entries.size(), 1u) << "once, although audit is off";
  EXPECT_EQ(entries[0].kind, AuditKind::kAuditOff);
  EXPECT_EQ(entries[0].actor, "system");
  EXPECT_EQ(entries[0].detail, (Json{{"source", "start"}}));

  test::ScopedEnv on("QUARLO_AUDIT", "yes");
  sync_audit_recording_state("config");
  entries = test::all_audit_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].kind, AuditKind::kAuditOn);
  EXPECT_EQ(entries[1].detail, (Json{{"source", "config"}}));

  put_file(audit_recording_path(), " garbage ");
  sync_audit_recording_state("start");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kAuditOn).size(), 2u) << "other content counts as off";
  EXPECT_EQ(file_text(audit_recording_path()), "on");
}

TEST_F(AuditUpkeepTest, StartingWithAuditOffAndNoRecordWritesOneOffEntry) {
  test::ScopedEnv off("QUARLO_AUDIT", "0");
  sync_audit_recording_state("start");
  sync_audit_recording_state("start");
  EXPECT_EQ(test::audit_entries_of(AuditKind::kAuditOff).size(), 1u);
}

TEST_F(AuditUpkeepTest, SystemEntriesAreForced) {
  test::ScopedEnv off("QUARLO_AUDIT", "off");
  record_system_audit_event(AuditKind::kAuditPrune, Json{{"x", 1}});
  auto entries = test::all_audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "system");
  EXPECT_EQ(entries[0].role, "system");
  EXPECT_EQ(entries[0].session, std::nullopt);
  EXPECT_EQ(entries[0].ts.substr(0, 10), now_iso8601().substr(0, 10));
}

TEST_F(AuditUpkeepTest, KeyResetIsRecordedOnce) {
  if (!platform_uuid()) GTEST_SKIP() << "no machine id: a foreign store key cannot be told apart";
  (void)take_key_reset_flag();
  record_key_reset();
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kKeyReset).empty()) << "no reset, no entry";

  // A data folder from another computer: its key is replaced and flagged.
  std::filesystem::remove_all(home.data_dir());
  ASSERT_TRUE(SecretStore(std::string("another-computer-0001")).load_store_key());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(load_store_key());
  testing::internal::GetCapturedStderr();

  test::ScopedEnv off("QUARLO_AUDIT", "off");
  record_key_reset();
  record_key_reset();
  auto entries = test::audit_entries_of(AuditKind::kKeyReset);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "system");
  EXPECT_EQ(entries[0].detail, (Json{{"reason", "copied-from-another-computer"}}));
}

// ---- reading a day back ----

class AuditDayTest : public AuditUpkeepTest {
 protected:
  static constexpr const char* kDay = "2026-03-01";
  AuditDayTest() {
    // Numbers this process wrote to the day in another test must not count.
    audit_log().forget_day(kDay);
    audit_log().set_sealed_files(false);
  }
  ~AuditDayTest() override { audit_log().forget_day(kDay); }

  static std::string plain(std::optional<std::uint64_t> seq, const std::string& session = "s1") {
    Json e = {{"ts", std::string(kDay) + "T10:00:00Z"}, {"actor", "dev"}, {"role", "full"},
              {"kind", "session-create"}, {"session", session}, {"detail", Json::object()}};
    if (seq) e["seq"] = *seq;
    return e.dump();
  }
  // The day read with the verification line captured.
  std::pair<AuditDay, std::string> read(std::uint64_t limit = 500,
                                        std::optional<std::string> session = std::nullopt) {
    testing::internal::CaptureStderr();
    AuditDay d = read_audit_day(kDay, limit, session);
    return {std::move(d), testing::internal::GetCapturedStderr()};
  }
  static std::vector<std::uint64_t> seqs(const AuditDay& d) {
    std::vector<std::uint64_t> out;
    for (const auto& e : d.entries) out.push_back(e.seq.value_or(0));
    return out;
  }
};

TEST_F(AuditDayTest, VerificationCountsOfPlainDayFiles) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t entries;
    std::uint64_t unreadable, missing, repeated;
  };
  const std::string lf = "\n";
  const std::vector<Case> cases = {
      {"1 2 2 4", plain(1) + lf + plain(2) + lf + plain(2) + lf + plain(4) + lf, 4, 0, 1, 1},
      {"with garbage", plain(1) + lf + plain(2) + lf + plain(2) + lf + plain(4) + lf + "garbage\n",
       4, 1, 1, 1},
      {"blank lines, no final line feed",
       "\n   \n" + plain(1) + "\r\n\t\n" + plain(2) + "\r\n" + plain(3), 3, 0, 0, 0},
      {"entries without a number", plain(std::nullopt) + lf + plain(1) + lf + plain(std::nullopt) +
                                       lf + plain(2) + lf, 4, 0, 0, 0},
      {"a byte that is not UTF-8", plain(1) + lf + "{\"ts\":\"\xff\"}\n" + plain(2) + lf + plain(3),
       3, 1, 0, 0},
      {"not an entry", plain(1) + "\n{\"ts\":1}\n[]\n", 1, 2, 0, 0},
  };
  for (const auto& c : cases) {
    put_file(day_file(kDay), c.text);
    auto [d, err] = read();
    EXPECT_EQ(d.entries.size(), c.entries) << c.what;
    EXPECT_EQ(d.total, c.entries) << c.what;
    EXPECT_EQ(d.unreadable, c.unreadable) << c.what;
    EXPECT_EQ(d.missing, c.missing) << c.what;
    EXPECT_EQ(d.repeated, c.repeated) << c.what;
    EXPECT_FALSE(d.truncated) << c.what;
    const bool damaged = c.unreadable || c.missing || c.repeated;
    EXPECT_EQ(err.empty(), !damaged) << c.what << ": " << err;
  }
}

TEST_F(AuditDayTest, ADamagedDayIsReportedInOneLineAtEveryRead) {
  put_file(day_file(kDay), plain(1) + "\n" + plain(2) + "\n" + plain(2) + "\n" + plain(4) +
                               "\ngarbage\n");
  const std::string line =
      "audit: 2026-03-01 failed verification \u2014 1 unreadable, 1 missing, 1 repeated line(s)\n";
  EXPECT_EQ(read().second, line);
  EXPECT_EQ(read().second, line);
}

TEST_F(AuditDayTest, WhatFindsNoDayReadsAsEmptyWithoutALine) {
  for (const char* day : {"2026-03-01", "2026-02-30", "latest", "../token", ""}) {
    testing::internal::CaptureStderr();
    AuditDay d = read_audit_day(day, 500, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << day;
    EXPECT_TRUE(d.entries.empty()) << day;
    EXPECT_EQ(d.total + d.unreadable + d.missing + d.repeated, 0u) << day;
    EXPECT_FALSE(d.truncated) << day;
  }
}

TEST_F(AuditDayTest, SessionFiltersBeforeTheLimitAndTheNewestAreKept) {
  // Written (and sealed) by the writer: numbers 1 to 6, s1 and s2 in turn.
  for (int i = 0; i < 6; ++i)
    record_audit_event("dev", "full", AuditKind::kSessionCreate, i % 2 ? "s2" : "s1",
                       Json{{"i", i}}, std::string(kDay) + "T12:00:00Z");
  struct Case {
    std::uint64_t limit;
    std::optional<std::string> session;
    std::vector<std::uint64_t> seqs;
    std::uint64_t total;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {500, std::nullopt, {1, 2, 3, 4, 5, 6}, 6, false},
      {6, std::nullopt, {1, 2, 3, 4, 5, 6}, 6, false},
      {2, std::nullopt, {5, 6}, 6, true},
      {0, std::nullopt, {}, 6, true},
      {2, std::string("s1"), {3, 5}, 3, true},
      {500, std::string("s2"), {2, 4, 6}, 3, false},
      {500, std::string("s3"), {}, 0, false},
      {0, std::string("s3"), {}, 0, false},
  };
  for (const auto& c : cases) {
    auto [d, err] = read(c.limit, c.session);
    const std::string what = std::to_string(c.limit) + " " + c.session.value_or("-");
    EXPECT_EQ(seqs(d), c.seqs) << what;
    EXPECT_EQ(d.total, c.total) << what;
    EXPECT_EQ(d.truncated, c.truncated) << what;
    EXPECT_EQ(err, "") << what;
  }
}

TEST_F(AuditDayTest, LinesCutOffTheEndCountAsMissingWhileThisProcessRemembersThem) {
  for (int i = 0; i < 5; ++i)
    record_audit_event("dev", "full", AuditKind::kSessionCreate, "s1", Json::object(),
                       std::string(kDay) + "T12:00:00Z");
  auto lines = collect_lines(file_text(day_file(kDay)));
  ASSERT_EQ(lines.size(), 5u);
  put_file(day_file(kDay), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  auto [cut, err] = read();
  EXPECT_EQ(cut.missing, 2u);
  EXPECT_NE(err.find("0 unreadable, 2 missing, 0 repeated"), std::string::npos) << err;
  // A restarted daemon knows nothing of the lost lines.
  audit_log().forget_day(kDay);
  auto [later, quiet] = read();
  EXPECT_EQ(later.missing, 0u);
  EXPECT_EQ(later.entries.size(), 3u);
  EXPECT_EQ(quiet, "");
}

TEST_F(AuditDayTest, ASealedLineCopiedFromAnotherDayDoesNotOpen) {
  record_audit_event("dev", "full", AuditKind::kSessionCreate, "s1", Json::object(),
                     "2026-03-02T12:00:00Z");
  const std::string other = file_text(day_file("2026-03-02"));
  put_file(day_file(kDay), other);
  auto [d, err] = read();
  EXPECT_EQ(d.unreadable, 1u);
  EXPECT_TRUE(d.entries.empty());
  audit_log().forget_day("2026-03-02");
}

}  // namespace
}  // namespace quarlo
