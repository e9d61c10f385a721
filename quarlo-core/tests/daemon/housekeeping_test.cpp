// Start-up housekeeping on a real data directory: file modes, what an older
// version left behind, sealing of plain audit lines with read-back, and the
// audit upkeep with its lines.
#include "daemon/housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/audit.h"
#include "foundation/audit_upkeep.h"
#include "foundation/home.h"
#include "lib/files.h"
#include "lib/spawn.h"
#include "foundation/secret_store.h"
#include "support/audit_entries.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;
using test::file_mode;
using test::file_text;
using test::put_file;

class HousekeepingTest : public testing::Test {
 protected:
  ~HousekeepingTest() override { audit_log().set_sealed_files(false); }

  std::string day_file(const std::string& day) { return audit_dir() + "/" + day + ".jsonl"; }
  // An entry as an older version wrote it: plain JSON on its line.
  static std::string plain_line(const std::string& day, std::uint64_t seq) {
    AuditEntry e;
    e.ts = day + "T08:00:00Z";
    e.actor = "dev";
    e.role = "full";
    e.kind = AuditKind::kSessionKill;
    e.session = "s" + std::to_string(seq);
    e.detail = Json::object();
    e.seq = seq;
    return json::encode(e);
  }
  static std::string sealed_line(const std::string& day, std::uint64_t seq) {
    auto sealed = seal_audit_record(std::string(kAuditSealLabel) + day, plain_line(day, seq));
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : std::string();
  }
  static ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  test::TempHome home;
  test::SettingsEnv env;
};

TEST_F(HousekeepingTest, FileModesAreRepairedWhereTheFilesExist) {
  const std::string d = home.data_dir();
  put_file(d + "/secrets/cloud-link.bin", "x", 0644);
  put_file(d + "/secrets/other.bin", "x", 0666);
  put_file(d + "/secrets.key", "k", 0644);
  for (auto name : {"token", "device-keys.json", "host-key", "policy-refusals.pending",
                    "anomalies.pending"})
    put_file(d + "/" + name, "x", 0644);
  put_file(d + "/config.json", "{}", 0644);
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((d + "/secrets").c_str(), 0755), 0);

  repair_data_dir_modes();

  EXPECT_EQ(file_mode(d), 0700u);
  EXPECT_EQ(file_mode(d + "/secrets"), 0700u);
  EXPECT_EQ(file_mode(d + "/secrets/cloud-link.bin"), 0600u);
  EXPECT_EQ(file_mode(d + "/secrets/other.bin"), 0600u);
  EXPECT_EQ(file_mode(d + "/secrets.key"), 0600u);
  for (auto name : {"token", "device-keys.json", "host-key", "policy-refusals.pending",
                    "anomalies.pending"})
    EXPECT_EQ(file_mode(d + "/" + name), 0600u) << name;
  EXPECT_EQ(file_mode(d + "/config.json"), 0644u) << "not a credential file";
  EXPECT_FALSE(std::filesystem::exists(d + "/host-id")) << "nothing is created";
  EXPECT_FALSE(std::filesystem::exists(d + "/pairing.json"));
}

// A writer killed between writing its temporary file and renaming it
// leaves the file behind; the next start removes it, but never one whose
// process still runs (it may be renaming it right now), nor a user's file
// in the uploads.
TEST_F(HousekeepingTest, TemporaryFilesOfWritersThatAreGoneAreRemoved) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(wait_exit_status(gone), 0);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  const std::string data = home.data_dir();
  ASSERT_TRUE(make_dirs(data + "/secrets", 0700));
  ASSERT_TRUE(make_dirs(data + "/uploads/s1", 0700));
  const std::vector<std::string> stale = {
      data + "/.config.json.tmp-" + dead + "-0a1b2c3d",
      data + "/.token.tmp-" + dead + "-ffffffff",
      data + "/secrets/.cloud.tmp-" + dead + "-12345678",
  };
  const std::vector<std::string> kept = {
      data + "/.pairing.json.tmp-" + live + "-0a1b2c3d",   // a live writer's
      data + "/.config.json.tmp-" + dead + "-0a1b2c3",     // not the writer's pattern
      data + "/config.json.tmp-" + dead + "-0a1b2c3d",     // no leading dot
      data + "/uploads/.notes.tmp-" + dead + "-0a1b2c3d",  // the user's upload
  };
  for (const auto& f : stale) put_file(f, "half");
  for (const auto& f : kept) put_file(f, "keep");
  testing::internal::CaptureStdout();
  remove_stale_temporary_files();
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto& f : stale) {
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
    EXPECT_NE(out.find("removed " + f + ", left by a write that did not finish"), std::string::npos)
        << out;
  }
  for (const auto& f : kept) EXPECT_EQ(file_text(f), "keep") << f;
}

TEST(AtomicTempOwner, OnlyTheWritersOwnNamesCarryAnOwner) {
  EXPECT_EQ(atomic_temp_owner(".config.json.tmp-123-0a1b2c3d"), 123);
  EXPECT_EQ(atomic_temp_owner("..tmp-123-0a1b2c3d.tmp-77-deadbeef"), 77);
  for (const char* name : {"config.json", ".config.json", ".config.json.tmp-", ".x.tmp-1-ABCDEF01",
                           ".x.tmp-0-0a1b2c3d", ".x.tmp--0a1b2c3d", ".x.tmp-12a-0a1b2c3d",
                           ".x.tmp-99999999999-0a1b2c3d", ".x.tmp-5-0a1b2c3d0", ".tmp-5-0a1b2c3d"})
    EXPECT_FALSE(atomic_temp_owner(name)) << name;
}

TEST_F(HousekeepingTest, OlderVersionsLeftoversGo) {
  const std::string d = home.data_dir();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  remove_old_version_leftovers();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing there, nothing said";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  put_file(d + "/firebase-admin.json", "{}");
  put_file(d + "/recordings/2024/s1.cast", "frames");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  remove_old_version_leftovers();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "removed the session recordings left by a previous version\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(d + "/firebase-admin.json"));
  EXPECT_FALSE(std::filesystem::exists(d + "/recordings"));
}

TEST_F(HousekeepingTest, PlainLinesAreSealedInPlaceAndSealedOnesKept) {
  const std::string day = "2025-06-01";
  std::string kept_sealed = sealed_line(day, 2);
  put_file(day_file(day), plain_line(day, 1) + "\r\n" + kept_sealed + "\n\n  \n" +
                              "  " + plain_line(day, 3) + "  ");
  put_file(day_file(day) + ".tmp", "leftover of an interrupted start");

  EXPECT_TRUE(seal_plain_audit_days());

  auto lines = collect_lines(file_text(day_file(day)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], kept_sealed) << "a sealed line is kept byte for byte";
  for (const auto& l : lines) EXPECT_EQ(l.rfind("e1:", 0), 0u) << l;
  EXPECT_TRUE(file_text(day_file(day)).ends_with("\n"));
  EXPECT_EQ(file_text(day_file(day) + ".tmp"), "(missing)");
  EXPECT_EQ(file_mode(day_file(day)), 0600u);

  audit_log().set_sealed_files(true);
  auto entries = test::all_audit_entries();
  ASSERT_EQ(entries.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i].seq, i + 1) << "same order";
}

TEST_F(HousekeepingTest, DaysWithNothingToSealAreNotRewritten) {
  const std::string sealed_day = "2025-06-02", blank_day = "2025-06-03";
  std::string sealed_text = sealed_line(sealed_day, 1) + "\n" + sealed_line(sealed_day, 2) + "\n";
  put_file(day_file(sealed_day), sealed_text);
  put_file(day_file(blank_day), "\n  \n\r\n");
  ino_t a = inode_of(day_file(sealed_day)), b = inode_of(day_file(blank_day));

  EXPECT_TRUE(seal_plain_audit_days());

  EXPECT_EQ(inode_of(day_file(sealed_day)), a);
  EXPECT_EQ(inode_of(day_file(blank_day)), b);
  EXPECT_EQ(file_text(day_file(sealed_day)), sealed_text);
  EXPECT_EQ(file_text(day_file(blank_day)), "\n  \n\r\n");
}

TEST_F(HousekeepingTest, WhenTheStoreCannotSealEveryDayStaysAsItWas) {
  const std::string one = "2025-06-04", two = "2025-06-05";
  put_file(day_file(one), plain_line(one, 1) + "\n");
  put_file(day_file(two), plain_line(two, 1) + "\n");
  // A store key this program cannot read.
  put_file(secrets_key_path(), "QOK9" + std::string(72, 'x'));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(seal_plain_audit_days());
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(file_text(day_file(one)), plain_line(one, 1) + "\n");
  EXPECT_EQ(file_text(day_file(two)), plain_line(two, 1) + "\n");
  for (const auto& day : {one, two}) {
    auto at = err.find("audit: could not seal " + day + " (");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("audit: could not seal " + day, at + 1), std::string::npos) << "once";
    EXPECT_NE(err.find(") — left as it was\n", at), std::string::npos) << err;
  }
}

TEST_F(HousekeepingTest, AFailedWriteLeavesTheDayAndSaysItDidNotVerify) {
  const std::string day = "2025-06-06";
  put_file(day_file(day), plain_line(day, 1) + "\n");
  // The temporary name is taken by a folder: the sealed text cannot be written.
  ASSERT_TRUE(make_dirs(day_file(day) + ".tmp", 0700));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(seal_plain_audit_days());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "audit: sealing " + day + " did not verify — the file was left as it was\n");
  EXPECT_EQ(file_text(day_file(day)), plain_line(day, 1) + "\n");
}

TEST_F(HousekeepingTest, StartUpSetsTheSealedFlagOnlyWhenEverythingWasSealed) {
  const std::string day = "2025-06-07";
  put_file(day_file(day), plain_line(day, 1) + "\n");
  test::ScopedEnv keep_all("QUARLO_AUDIT_DAYS", "0");
  testing::internal::CaptureStdout();
  run_startup_housekeeping();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(audit_log().sealed_files());
  EXPECT_EQ(read_audit_line(day, plain_line(day, 1)).ok(), false)
      << "plain lines are refused once everything is sealed";

  audit_log().set_sealed_files(false);
  put_file(day_file(day), plain_line(day, 1) + "\n");
  put_file(secrets_key_path(), "QOK9" + std::string(72, 'x'));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_startup_housekeeping();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(audit_log().sealed_files()) << "plain lines stay readable";
}

TEST_F(HousekeepingTest, StartUpPrunesAndSaysWhichDaysWent) {
  for (auto day : {"2001-01-02", "2001-01-01"})
    record_audit_event("dev", "full", AuditKind::kSessionKill, std::nullopt, Json::object(),
                       std::string(day) + "T00:00:00Z");
  testing::internal::CaptureStdout();
  run_startup_audit_upkeep();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "audit: removed the 2001-01-01 log (older than the retention)\n"
            "audit: removed the 2001-01-02 log (older than the retention)\n");
  EXPECT_EQ(file_text(audit_recording_path()), "on");
  auto prunes = test::audit_entries_of(AuditKind::kAuditPrune);
  ASSERT_EQ(prunes.size(), 1u);
  EXPECT_EQ(prunes[0].detail["keepDays"], 30);
}

}  // namespace
}  // namespace quarlo
