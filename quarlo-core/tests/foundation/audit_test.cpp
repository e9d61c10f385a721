// The audit writer: sealed numbered day files, numbering across restarts and
// processes, the audit switch, counted failures and reading lines back.
#include "foundation/audit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <algorithm>

#include "foundation/home.h"
#include "lib/files.h"
#include "foundation/secret_store.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::ScopedEnv;
using test::TempHome;
namespace fs = std::filesystem;

constexpr const char* kTs = "2024-01-05T10:20:30Z";
constexpr const char* kDay = "2024-01-05";

AuditEntry entry(AuditKind kind, std::string ts = kTs, std::optional<std::string> session = {},
                 json::Json detail = json::Json::object()) {
  AuditEntry e;
  e.ts = std::move(ts);
  e.actor = "token";
  e.role = "full";
  e.kind = kind;
  e.session = std::move(session);
  e.detail = std::move(detail);
  return e;
}

std::string day_file(const std::string& day = kDay) { return audit_dir() + "/" + day + ".jsonl"; }

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  auto r = read_file(path);
  if (!r || !*r) return out;
  std::string_view t = **r;
  while (!t.empty()) {
    auto nl = t.find('\n');
    out.emplace_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

// The plaintext JSON of every line of a day file, opened independently of
// the reader under test.
std::vector<std::string> opened_lines(const std::string& day = kDay) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(day_file(day))) {
    auto plain = open_sealed_record(std::string(kAuditSealLabel) + day, l);
    out.push_back(plain ? *plain : "unreadable: " + plain.error());
  }
  return out;
}

std::vector<std::uint64_t> seqs_of(const std::string& day = kDay) {
  std::vector<std::uint64_t> out;
  for (const auto& l : lines_of(day_file(day))) {
    auto r = read_audit_line(day, l);
    if (r && *r && (*r)->seq) out.push_back(*(*r)->seq);
  }
  return out;
}

std::string sealed_line(const std::string& json, const std::string& day = kDay) {
  auto s = seal_audit_record(std::string(kAuditSealLabel) + day, json);
  EXPECT_TRUE(s);
  return s ? *s : std::string();
}

void append_raw(const std::string& path, const std::string& text) {
  auto old = read_file(path);
  std::string content = old && *old ? **old : std::string();
  ASSERT_TRUE(make_dirs(parent_path(path), 0700));
  ASSERT_TRUE(write_file_atomic(path, content + text, 0600));
}

TEST(AuditKinds, NamesAreTheStoredWordsInTheirFixedOrder) {
  const char* names[] = {
      "session-create", "session-kill",   "session-end",        "session-rename",
      "stdin",          "reply",          "fs-write",           "fs-delete",
      "fs-download",    "fs-upload",      "git-commit",         "git-discard",
      "feedback",       "auth-unlock",    "device-rotate",      "device-pair",
      "device-revoke",  "device-block",   "device-unblock",     "device-rename",
      "device-role",    "device-permissions", "config-change",  "cloud-link",
      "cloud-unlink",   "token-rotate",   "audit-delete",       "audit-prune",
      "audit-on",       "audit-off",      "key-reset",          "auth-failed",
      "auth-lockout",   "refused"};
  ASSERT_EQ(std::size(json::Words<AuditKind>::table), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto kind = static_cast<AuditKind>(i);
    EXPECT_EQ(audit_kind_name(kind), names[i]);
    EXPECT_EQ(audit_kind_from_name(names[i]), kind);
  }
  EXPECT_EQ(audit_kind_from_name("Session-Create"), std::nullopt) << "case-sensitive";
  EXPECT_EQ(audit_kind_from_name("session_create"), std::nullopt);
}

TEST(AuditWriter, FirstEntriesOfADayAreSealedNumberedLinesInPrivateFiles) {
  TempHome home;
  AuditLog log;
  log.append(entry(AuditKind::kTokenRotate), false);
  log.append(entry(AuditKind::kSessionKill, "2024-01-05T23:59:59Z", "s1",
                   json::Json{{"zeta", 1}, {"alpha", "x"}}),
             false);
  EXPECT_EQ(test::file_mode(audit_dir()), 0700u);
  EXPECT_EQ(test::file_mode(day_file()), 0600u);
  auto lines = lines_of(day_file());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, 3), "e1:");
  EXPECT_EQ(opened_lines(), (std::vector<std::string>{
                                R"({"ts":"2024-01-05T10:20:30Z","actor":"token","role":"full",)"
                                R"("kind":"token-rotate","detail":{},"seq":1})",
                                R"({"ts":"2024-01-05T23:59:59Z","actor":"token","role":"full",)"
                                R"("kind":"session-kill","session":"s1",)"
                                R"("detail":{"alpha":"x","zeta":1},"seq":2})"}));
  auto raw = read_file(day_file());
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->back(), '\n');

  // The next UTC day starts a file of its own at 1.
  log.append(entry(AuditKind::kReply, "2024-01-06T00:00:00Z"), false);
  EXPECT_EQ(seqs_of("2024-01-06"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(log.failed_writes(), 0u);
  EXPECT_EQ(log.last_failure(), std::nullopt);
}

TEST(AuditWriter, RecordAuditEventStampsNowAndWritesToTodaysFile) {
  TempHome home;
  std::string before = now_iso8601();
  record_audit_event("phone", "operate", AuditKind::kFsWrite, std::nullopt,
                     json::Json{{"path", "/a"}});
  std::string after = now_iso8601();
  // Around midnight the entry may land in either day's file.
  std::string day = before.substr(0, 10);
  if (lines_of(day_file(day)).empty()) day = after.substr(0, 10);
  auto lines = lines_of(day_file(day));
  ASSERT_EQ(lines.size(), 1u);
  auto r = read_audit_line(day, lines[0]);
  ASSERT_TRUE(r && *r);
  const AuditEntry& e = **r;
  EXPECT_GE(e.ts, before);
  EXPECT_LE(e.ts, after);
  EXPECT_EQ(e.actor, "phone");
  EXPECT_EQ(e.role, "operate");
  EXPECT_EQ(e.kind, AuditKind::kFsWrite);
  EXPECT_EQ(e.session, std::nullopt);
  EXPECT_EQ(e.detail, (json::Json{{"path", "/a"}}));
  EXPECT_EQ(e.seq, 1u);
}

TEST(AuditWriter, NumberingContinuesAfterARestartPastUnreadableLines) {
  TempHome home;
  {
    AuditLog first;
    for (int i = 0; i < 3; ++i) first.append(entry(AuditKind::kStdin), false);
  }
  // Lines that do not open, a blank line and an older entry without `seq`.
  append_raw(day_file(), "e1:AAAA\n\nnot json at all\n" +
                             std::string(R"({"ts":"2024-01-05T01:00:00Z","actor":"a","role":)"
                                         R"("none","kind":"refused","detail":null})") +
                             "\n" + sealed_line("{\"seq\":99}") + "\n");
  AuditLog restarted;
  restarted.append(entry(AuditKind::kStdin), false);
  EXPECT_EQ(seqs_of(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  restarted.append(entry(AuditKind::kStdin), false);
  EXPECT_EQ(seqs_of().back(), 5u);
}

TEST(AuditWriter, AnEntryAppendedByAnotherProcessIsCountedIn) {
  TempHome home;
  AuditLog log;
  log.append(entry(AuditKind::kStdin), false);
  log.append(entry(AuditKind::kStdin), false);
  EXPECT_EQ(log.cached_seq(kDay), 2u);
  auto other = entry(AuditKind::kReply);
  other.seq = 7;
  append_raw(day_file(), sealed_line(json::encode(other)) + "\n");
  log.append(entry(AuditKind::kStdin), false);
  EXPECT_EQ(seqs_of(), (std::vector<std::uint64_t>{1, 2, 7, 8}));

  // A file restored to fewer entries keeps this process's higher number.
  auto content = read_file(day_file());
  ASSERT_TRUE(content && *content);
  auto first_line = (*content)->substr(0, (*content)->find('\n') + 1);
  ASSERT_TRUE(write_file_atomic(day_file(), first_line, 0600));
  log.append(entry(AuditKind::kStdin), false);
  EXPECT_EQ(seqs_of(), (std::vector<std::uint64_t>{1, 9}));
}

TEST(AuditWriter, ProcessesAppendingTogetherNeverRepeatANumber) {
  TempHome home;
  constexpr int kProcs = 4;
  constexpr int kEach = 15;
  auto results = test::race_processes(kProcs, [] {
    AuditLog own;  // each process has its own writer state
    for (int i = 0; i < kEach; ++i) own.append(entry(AuditKind::kStdin), false);
    return std::to_string(own.failed_writes());
  });
  for (const auto& r : results) EXPECT_EQ(r, "0");
  auto seqs = seqs_of();
  std::sort(seqs.begin(), seqs.end());
  std::vector<std::uint64_t> expected(kProcs * kEach);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(seqs, expected);
}

TEST(AuditWriter, ThreadsOfOneProcessNumberConsecutively) {
  TempHome home;
  AuditLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log] {
      for (int i = 0; i < 10; ++i) log.append(entry(AuditKind::kStdin), false);
    });
  for (auto& t : threads) t.join();
  auto seqs = seqs_of();
  std::vector<std::uint64_t> expected(40);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(seqs, expected) << "in file order, too";
}

TEST(AuditWriter, SwitchedOffDropsOnlyUnforcedEntries) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true},       {"yes", true},     {"offf", true},
      {"1", true},          {"Off", false},   {" OFF\n", false}, {"no", false},
      {"0", false},         {"FaLsE", false}, {"\t0 ", false},   {std::string("of\xff"), true},
  };
  for (const Case& c : cases) {
    TempHome home;
    ScopedEnv audit("QUARLO_AUDIT", c.value);
    EXPECT_EQ(audit_enabled(), c.on) << (c.value ? *c.value : "(unset)");
    AuditLog log;
    log.append(entry(AuditKind::kSessionCreate), false);
    log.append(entry(AuditKind::kConfigChange), true);
    std::vector<std::uint64_t> expected = c.on ? std::vector<std::uint64_t>{1, 2}
                                               : std::vector<std::uint64_t>{1};
    EXPECT_EQ(seqs_of(), expected);
    EXPECT_EQ(log.failed_writes(), 0u) << "a dropped entry is not a failure";
  }
}

TEST(AuditWriter, FailuresAreCountedLoggedAndNeverConsumeANumber) {
  TempHome home;
  AuditLog log;
  log.append(entry(AuditKind::kStdin), false);
  // A damaged key file: sealing fails with the store's text.
  std::string key = secrets_key_path();
  auto good_key = read_file(key);
  ASSERT_TRUE(good_key && *good_key);
  ASSERT_TRUE(write_file_atomic(key, "seven b", 0600));
  auto size_before = fs::file_size(day_file());
  testing::internal::CaptureStderr();
  log.append(entry(AuditKind::kStdin), false);
  log.append(entry(AuditKind::kStdin), true);
  std::string err = testing::internal::GetCapturedStderr();
  std::string reason = "could not seal an entry (" + key + " is not a 32-byte key)";
  EXPECT_EQ(err, "audit: an entry was NOT recorded — " + reason + "\n" +
                     "audit: an entry was NOT recorded — " + reason + "\n");
  EXPECT_EQ(log.failed_writes(), 2u);
  auto last = log.last_failure();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reason, reason);
  EXPECT_TRUE(parse_timestamp_ms(last->at));
  EXPECT_EQ(fs::file_size(day_file()), size_before) << "nothing appended";

  ASSERT_TRUE(write_file_atomic(key, **good_key, 0600));
  log.append(entry(AuditKind::kStdin), false);
  EXPECT_EQ(seqs_of(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(log.failed_writes(), 2u);
}

TEST(AuditWriter, AFolderThatCannotBeMadeIsAFailure) {
  TempHome home;
  ASSERT_TRUE(make_dirs(home.data_dir(), 0700));
  ASSERT_TRUE(write_file_atomic(audit_dir(), "a file", 0600));
  AuditLog log;
  testing::internal::CaptureStderr();
  log.append(entry(AuditKind::kStdin), true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("audit: an entry was NOT recorded — the audit folder is not writable (", 0),
            0u)
      << err;
  EXPECT_EQ(log.failed_writes(), 1u);
}

TEST(AuditWriter, OnlyAYearMonthDayTextNamesADayFile) {
  TempHome home;
  AuditLog log;
  const char* bad[] = {"../../x/evil", "2024/01/05T10:00:00Z", "2024-1-05T10:00:00Z",
                       "2024-01-5", "", "..........", "2024-01-0\n", "abcd-ef-ghT00:00:00Z"};
  testing::internal::CaptureStderr();
  for (const char* ts : bad) log.append(entry(AuditKind::kStdin, ts), true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.failed_writes(), std::size(bad));
  EXPECT_NE(err.find("audit: an entry was NOT recorded — the entry's time does not begin with "
                     "a YYYY-MM-DD day (\"../../x/evil\")"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_empty(audit_dir()));
  EXPECT_FALSE(fs::exists(home.path() + "/x"));
  for (const char* day : {"2024-01-05", "0000-00-00"}) EXPECT_TRUE(is_audit_day(day));
  for (const char* day : {"2024-01-05 ", "2024-01-5", "2024-01-05x", "20240105", "2024_01_05"})
    EXPECT_FALSE(is_audit_day(day)) << day;
}

TEST(AuditWriter, AFailedAppendLeavesNoPartialLine) {
  TempHome home;
  {
    AuditLog log;
    log.append(entry(AuditKind::kStdin), false);
  }
  auto size = fs::file_size(day_file());
  // A child whose file-size limit lets only a few more bytes be written.
  auto results = test::race_processes(1, [size] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(size + 10), static_cast<rlim_t>(size + 10)};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    AuditLog log;
    testing::internal::CaptureStderr();
    log.append(entry(AuditKind::kStdin), false);
    std::string err = testing::internal::GetCapturedStderr();
    auto last = log.last_failure();
    return std::to_string(log.failed_writes()) + "|" + (last ? last->reason : "") + "|" + err;
  });
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0],
            "1|could not append to 2024-01-05.jsonl (File too large)|audit: an entry was NOT "
            "recorded — could not append to 2024-01-05.jsonl (File too large)\n");
  EXPECT_EQ(fs::file_size(day_file()), size) << "the partial line was cut off";
  AuditLog log;
  log.append(entry(AuditKind::kStdin), false);
  EXPECT_EQ(seqs_of(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(lines_of(day_file()).size(), 2u);
}

TEST(AuditReader, ReadsBlankPlainAndSealedLines) {
  TempHome home;
  AuditLog log;
  const std::string plain =
      R"({"ts":"2024-01-05T01:02:03Z","actor":"system","role":"system","kind":"audit-on",)"
      R"("detail":{"source":"start"},"extra":true})";
  auto blank = log.read_line(kDay, "  \r");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, std::nullopt);

  auto old = log.read_line(kDay, "  " + plain + "\r");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->kind, AuditKind::kAuditOn);
  EXPECT_EQ((*old)->seq, std::nullopt);
  EXPECT_EQ((*old)->detail, (json::Json{{"source", "start"}}));

  std::string sealed = sealed_line(plain);
  auto opened = log.read_line(kDay, sealed);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->actor, "system");

  log.set_sealed_files(true);
  auto refused = log.read_line(kDay, plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "plaintext line after migration — not written by this daemon");
  EXPECT_TRUE(log.read_line(kDay, sealed)) << "sealed lines still read";

  auto other_day = log.read_line("2024-01-06", sealed);
  ASSERT_FALSE(other_day);
  EXPECT_EQ(other_day.error(), "authentication failed — wrong key, or the record was altered");
}

TEST(AuditReader, RefusesWhatIsNotAnEntry) {
  TempHome home;
  AuditLog log;
  struct Case {
    std::string line;
    std::string error;
  };
  const std::string head = R"({"ts":"t","actor":"a","role":"r",)";
  const Case cases[] = {
      {head + R"("kind":"Session-Create","detail":1})",
       "not an entry: unknown variant `Session-Create`, expected one of"},
      {head + R"("kind":"stdin"})", "not an entry: missing field `detail`"},
      {head + R"("kind":"stdin","kind":"reply","detail":1})",
       "not an entry: duplicate field `kind`"},
      {head + R"("kind":"stdin","detail":1} x)", "not an entry: "},
      {head + R"("kind":"stdin","detail":1,"seq":-1})", "not an entry: invalid value"},
      {head + R"("kind":"stdin","detail":1,"session":5})", "not an entry: invalid type"},
      {"[1,2", "not an entry: "},
      {sealed_line("\xff\xfe"), "not utf-8"},
  };
  for (const Case& c : cases) {
    auto r = log.read_line(kDay, c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

TEST(AuditWriter, DeletingADayUnderTheWriteLockRestartsItsNumbering) {
  TempHome home;
  AuditLog log;
  log.append(entry(AuditKind::kStdin), false);
  log.append(entry(AuditKind::kStdin), false);
  {
    AuditLog::WriteLock lock(log);
    EXPECT_TRUE(lock.folder_locked());
    ASSERT_EQ(::unlink(day_file().c_str()), 0);
    EXPECT_EQ(log.cached_seq(kDay), 2u);
    log.forget_day(kDay);
    EXPECT_EQ(log.cached_seq(kDay), std::nullopt);
  }
  log.append(entry(AuditKind::kStdin), false);
  EXPECT_EQ(seqs_of(), std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace quarlo
