// `audit` and `config` against a real daemon (audit days written by this
// process's audit writer into its data folder before it starts, devices in
// device-keys.json), and against a stand-in for what the daemon cannot be
// made to say here: an administrator's locked settings.
#include "commands/audit_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth/device_store.h"
#include "foundation/audit.h"
#include "lib/json_record.h"
#include "lib/lines.h"
#include "lib/spawn.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/settings_env.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using json::Json;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kPixel = "3f9a2c1e77aa";
constexpr const char* kWide = "5e5e5e5e5e5e";
constexpr const char* kLong = "6a6a6a6a6a6a";
constexpr const char* kDay = "2026-10-15";
constexpr const char* kDamagedDay = "2026-10-16";

TEST(AuditTexts, KindsLabelsAndTheIntegrityWarning) {
  const std::pair<std::string, std::string> labels[] = {
      {"session-create", "Session created"}, {"fs-write", "File written"},
      {"device-rotate", "Device key replaced"}, {"audit-prune", "Old log days removed"},
      {"refused", "Not allowed"}, {"auth-lockout", "Locked out"},
      {"something-new", "something-new"}, {"", ""}};
  for (const auto& [kind, label] : labels) EXPECT_EQ(audit_kind_label(kind), label) << kind;

  const std::string head = "Warning: this day's log was changed outside the app — ";
  struct Case {
    std::uint64_t missing, unreadable, repeated;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, 0, ""},
      {1, 1, 1, head + "1 entry is missing, 1 could not be verified, 1 appears twice.\n\n"},
      {1, 0, 2, head + "1 entry is missing, 2 appear twice.\n\n"},
      {2, 0, 0, head + "2 entries are missing.\n\n"},
      {0, 3, 0, head + "3 could not be verified.\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(audit_integrity_text(c.missing, c.unreadable, c.repeated), c.text) << c.text;

  EXPECT_EQ(audit_error_text(AdminError::kRejected),
            "That date could not be read — use YYYY-MM-DD.");
  EXPECT_EQ(audit_error_text(AdminError::kNotFound), admin_failure_text(AdminError::kNotFound));
  EXPECT_EQ(audit_days_text({}),
            "No audit history. Actions get recorded once devices use sessions. Toggle it under "
            "Config.");
  EXPECT_EQ(audit_days_text({"2026-10-16", "2026-10-15"}),
            "2026-10-16 · latest\n2026-10-15\n\nShow one: quarlo audit show <day>");
}

TEST(AuditTexts, OneLinePerEntry) {
  DeviceView pixel;
  pixel.id = kPixel;
  pixel.label = "Pixel";
  DeviceView unnamed;
  unnamed.id = "0123456789ab";
  DeviceView wide;
  wide.id = kWide;
  wide.label = "\u96fb\u8a71\U0001F4F1";
  DeviceView long_name;
  long_name.id = kLong;
  long_name.label = "A very long phone name here";
  const std::vector<DeviceView> devices = {pixel, unnamed, wide, long_name};
  struct Case {
    Json entry;
    std::string line;
  };
  const Case cases[] = {
      {{{"ts", "2026-10-15T09:30:05Z"}, {"actor", "token"}, {"kind", "fs-write"}},
       "09:30:05  File written      This computer"},
      {{{"ts", "2026-10-15T09"}, {"actor", "session"}, {"kind", "stdin"}, {"session", "build"}},
       "2026-10-15T09  Input             —                 build"},
      {{{"ts", "2026-10-15T23:59:59.5Z"}, {"actor", "tmux"}, {"kind", "reply"}},
       "23:59:59  Reply             —"},
      {{{"ts", "x"}, {"actor", "unauthenticated"}, {"kind", "auth-failed"}},
       "x  Sign-in failed    Unknown"},
      {{{"ts", ""}, {"actor", kPixel}, {"kind", "device-role"}}, "  Role changed      \"Pixel\""},
      {{{"actor", "0123456789ab"}, {"kind", "new-kind"}}, "  new-kind          device 01234567"},
      {{{"actor", "deadbeefcafe1234"}, {"kind", "fs-delete"}},
       "  File deleted      Removed device deadbeef"},
      // Details: hidden members left out, null as a dash, other values as
      // JSON, control characters dropped; members in byte order.
      {{{"ts", "2026-10-15T10:00:00Z"},
        {"actor", "token"},
        {"kind", "config-change"},
        {"detail",
         {{"role", "full"},
          {"token", "abc"},
          {"admin", true},
          {"actor", "x"},
          {"path", "a\x1b[31mb\tc\xc2\x85"},
          {"n", nullptr},
          {"keys", {"audit", "hostLabel"}},
          {"size", 12}}}},
       "10:00:00  Settings changed  This computer     keys=[\"audit\",\"hostLabel\"] · n=— · "
       "path=a[31mbc · size=12"},
      {{{"ts", "2026-10-15T10:00:00Z"},
        {"actor", "token"},
        {"kind", "audit-on"},
        {"detail", {{"role", "full"}}}},
       "10:00:00  Recording on      This computer"},
      {{{"ts", "2026-10-15T10:00:00Z"}, {"actor", "token"}, {"kind", "fs-write"}, {"detail", 3}},
       "10:00:00  File written      This computer"},
      // Padding counts display columns (a wide character takes two); a
      // longer text is cut with "…" only past 24 or 28 columns.
      {{{"ts", "2026-10-15T10:00:00Z"}, {"actor", kPixel}, {"kind", "device-permissions"}},
       "10:00:00  Permissions changed  \"Pixel\""},
      {{{"ts", "2026-10-15T10:00:00Z"}, {"actor", kWide}, {"kind", "stdin"}, {"session", "b"}},
       "10:00:00  Input             \"\u96fb\u8a71\U0001F4F1\"          b"},
      {{{"ts", "2026-10-15T10:00:00Z"}, {"actor", kLong}, {"kind", "stdin"}, {"session", "b"}},
       "10:00:00  Input             \"A very long phone name her…  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_entry_line(c.entry, devices), c.line) << c.entry;
}

// A daemon whose data folder holds two audit days and a paired Pixel.
class AuditCommands : public testing::Test {
 protected:
  void SetUp() override {
    test::ScopedEnv home("HOME", home_.path());
    DeviceTable table;
    insert_device(table, kPixel, test::signing_device(kPixel, 1, "Pixel"));
    ASSERT_TRUE(save_device_keys(table));
    auto at = [](int n) { return std::string(kDay) + "T09:30:0" + std::to_string(n) + "Z"; };
    record_audit_event("token", "full", AuditKind::kFsWrite, "build",
                       Json{{"path", "notes.md"}, {"role", "full"}}, at(1));
    record_audit_event(kPixel, "full", AuditKind::kFsDelete, "api",
                       Json{{"path", "old\x1b[2J.md"}}, at(2));
    record_audit_event("deadbeefcafe1234", "full", AuditKind::kFsUpload, "build",
                       Json{{"size", 12}}, at(3));
    record_audit_event("session", "full", AuditKind::kStdin, "build", Json{{"bytes", 3}}, at(4));
    record_audit_event("unauthenticated", "none", AuditKind::kAuthFailed, std::nullopt,
                       Json::object(), at(5));
    record_audit_event(kPixel, "full", AuditKind::kFsDownload, "api", Json{{"path", "Notes.MD"}},
                       at(6));
    for (int n = 1; n <= 4; ++n)
      record_audit_event("token", "full", AuditKind::kDeviceRename, std::nullopt,
                         Json{{"n", n}}, std::string(kDamagedDay) + "T08:00:0" +
                                             std::to_string(n) + "Z");
    audit_log().forget_day(kDay);
    audit_log().forget_day(kDamagedDay);
  }

  void start() {
    // Old days stay, whatever their age.
    daemon_ = std::make_unique<test::DaemonProcess>(
        home_.path(), test::DaemonProcess::Options{.env = {{"QUARLO_AUDIT_DAYS", "0"}}});
  }
  Env env() const {
    return {{"HOME", home_.path()},
            {"PORT", std::to_string(daemon_->port())},
            {"QUARLO_TOKEN", std::nullopt}};
  }
  test::ProcessResult quarlo(const std::vector<std::string>& args) {
    return test::run_quarlo(args, env());
  }
  std::string day_file(const std::string& day) const {
    return home_.data_dir() + "/audit/" + day + ".jsonl";
  }
  Json admin_get(const std::string& target) {
    auto r = test::http_get(daemon_->port(), target,
                            {{"Authorization", "Bearer " + daemon_->admin_token()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }

  test::SettingsEnv settings_;
  test::TempHome home_;
  std::unique_ptr<test::DaemonProcess> daemon_;
};

// The day's widest "who" is "Removed device deadbeef": every line of the
// day pads that column to its 23 columns.
const std::string kShowWrite =
    "09:30:01  File written      This computer            build  path=notes.md\n";
const std::string kShowDelete =
    "09:30:02  File deleted      \"Pixel\"                  api  path=old[2J.md\n";
const std::string kShowUpload =
    "09:30:03  File uploaded     Removed device deadbeef  build  size=12\n";
const std::string kShowInput =
    "09:30:04  Input             —                        build  bytes=3\n";
const std::string kShowFailed = "09:30:05  Sign-in failed    Unknown\n";
const std::string kShowDownload =
    "09:30:06  File downloaded   \"Pixel\"                  api  path=Notes.MD\n";
// A reply without the removed device's entry (a limit, another session):
// the column keeps its least width, 16.
const std::string kShowDownloadNarrow =
    "09:30:06  File downloaded   \"Pixel\"           api  path=Notes.MD\n";

TEST_F(AuditCommands, DaysAndOneDayWithItsFilters) {
  start();
  auto days = quarlo({"audit"});
  EXPECT_EQ(days.status, 0) << days.err;
  EXPECT_EQ(days.out,
            "2026-10-16 · latest\n2026-10-15\n\nShow one: quarlo audit show <day>\n");
  EXPECT_EQ(quarlo({"audit", "days"}).out, days.out);

  auto whole = quarlo({"audit", "show", kDay});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, "Audit trail · 2026-10-15 (UTC) · 6 / 6\n" + kShowDownload + kShowFailed +
                           kShowInput + kShowUpload + kShowDelete + kShowWrite);

  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const std::string head = "Audit trail · 2026-10-15 (UTC) · ";
  const Case cases[] = {
      {{"--action", "file written"}, head + "1 / 6\n" + kShowWrite},
      {{"--action", " fs-write "}, head + "1 / 6\n" + kShowWrite},
      {{"--action", "FILE"}, head + "4 / 6\n" + kShowDownload + kShowUpload + kShowDelete +
                                 kShowWrite},
      {{"--session", "build"}, head + "3 / 3\n" + kShowInput + kShowUpload + kShowWrite},
      {{"--search", "NOTES.md"}, head + "2 / 6\n" + kShowDownload + kShowWrite},
      {{"--search", "removed DEVICE"}, head + "1 / 6\n" + kShowUpload},
      {{"--limit", "2"}, head + "2 / 2\n" + kShowDownloadNarrow + kShowFailed},
      {{"--session", "api", "--action", "download"}, head + "1 / 2\n" + kShowDownloadNarrow},
      {{"--action", "git"}, "No matching entries. Try adjusting the filters.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"audit", "show", kDay};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = quarlo(args);
    EXPECT_EQ(r.status, 0) << c.options.front() << r.err;
    EXPECT_EQ(r.out, c.out) << c.options.front();
  }

  // Without a day: the latest one.
  auto latest = quarlo({"audit", "show", "--limit", "1"});
  EXPECT_EQ(latest.out.substr(0, latest.out.find('\n')), "Audit trail · 2026-10-16 (UTC) · 1 / 1");
  EXPECT_EQ(quarlo({"audit", "show", "2026-01-02"}).out,
            "No entries this day — nothing was recorded on 2026-01-02.\n");

  auto bad_day = quarlo({"audit", "show", "2025-1-01"});
  EXPECT_EQ(bad_day.status, 1);
  EXPECT_EQ(bad_day.err, "quarlo: That date could not be read — use YYYY-MM-DD.\n");
  auto bad_session = quarlo({"audit", "show", kDay, "--session", "a b"});
  EXPECT_EQ(bad_session.status, 1);
  EXPECT_EQ(bad_session.err, "quarlo: That is not a session id — see `quarlo session list`.\n");
}

TEST_F(AuditCommands, ADayChangedOutsideTheAppIsSaidToBe) {
  // The second line altered, the third written again at the end.
  std::vector<std::string> lines = collect_lines(test::file_text(day_file(kDamagedDay)));
  ASSERT_EQ(lines.size(), 4u);
  lines[1][lines[1].size() / 2] ^= 0x01;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  test::put_file(day_file(kDamagedDay), text + lines[2] + "\n");
  start();
  auto r = quarlo({"audit", "show", kDamagedDay});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("Audit trail")),
            "Warning: this day's log was changed outside the app — 1 entry is missing, 1 could "
            "not be verified, 1 appears twice.\n\n");
}

TEST_F(AuditCommands, DeletingADayAsksFirst) {
  start();
  auto no_terminal = quarlo({"audit", "delete", kDay});
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_EQ(no_terminal.err,
            "quarlo: nothing changed — to do this without a question, add `--yes`\n");
  auto bad = quarlo({"audit", "delete", "2026-1-1", "--yes"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "quarlo: That date could not be read — use YYYY-MM-DD.\n");
  ASSERT_TRUE(std::filesystem::exists(day_file(kDay)));

  test::TmuxTerminal tmux;
  std::string prefix = "env -u QUARLO_TOKEN";
  for (const auto& [k, v] : env()) prefix += v ? " " + k + "=" + shell_single_quote(*v) : "";
  const std::string command = prefix + " " + shell_single_quote(test::quarlo_bin()) +
                              " audit delete " + kDay + "; echo status=$?; exec sleep 600";
  for (const std::string answer : {"n", "2026-10-15 is fine"}) {
    const std::string window = "ask" + std::to_string(answer.size());
    tmux.open(window, command, 100, 10);
    ASSERT_TRUE(
        tmux.wait_screen(window, "Delete audit log for 2026-10-15? This cannot be undone. [y/N]"));
    tmux.keys(window, {answer}, true);
    tmux.keys(window, {"Enter"});
    ASSERT_TRUE(tmux.wait_screen(window, "status=0"));
    EXPECT_NE(tmux.screen(window).find("Nothing was deleted."), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::exists(day_file(kDay)));

  tmux.open("yes", command, 100, 10);
  ASSERT_TRUE(tmux.wait_screen("yes", "[y/N]"));
  tmux.keys("yes", {" YES "}, true);
  tmux.keys("yes", {"Enter"});
  ASSERT_TRUE(tmux.wait_screen("yes", "status=0"));
  EXPECT_NE(tmux.screen("yes").find("Deleted the audit log for 2026-10-15."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(day_file(kDay)));

  auto again = quarlo({"audit", "delete", kDamagedDay, "--yes"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Deleted the audit log for 2026-10-16.\n");
  // A day that was never there is not reported deleted.
  auto never = quarlo({"audit", "delete", "2020-01-01", "--yes"});
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out, "There was no audit log for 2020-01-01 — nothing was deleted.\n");
  const std::string days = quarlo({"audit"}).out;
  EXPECT_EQ(days.find(kDay), std::string::npos) << days;
  EXPECT_EQ(days.find(kDamagedDay), std::string::npos) << days;
}

TEST_F(AuditCommands, ConfigShowsAndChangesTheTwoSettings) {
  start();
  auto shown = quarlo({"config"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "General\n"
            "  Host label   (default hostname)\n"
            "  Audit log    on\n"
            "\n"
            "Folders this computer allows (read-only)\n"
            "  Any folder — this computer sets no limit\n"
            "\n"
            "Change: quarlo config name <label> · quarlo config audit on|off\n");
  EXPECT_EQ(quarlo({"config", "show"}).out, shown.out);

  auto named = quarlo({"config", "name", "  Studio Mac "});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "Config saved\n");
  EXPECT_EQ(admin_get("/admin/config")["config"]["hostLabel"], "Studio Mac");
  EXPECT_NE(quarlo({"config"}).out.find("  Host label   Studio Mac\n"), std::string::npos);
  EXPECT_EQ(quarlo({"config", "name", ""}).out, "Config saved\n");
  const Json label = admin_get("/admin/config")["config"]["hostLabel"];
  EXPECT_TRUE(label.is_null() || label == "") << label;
  EXPECT_NE(quarlo({"config"}).out.find("  Host label   (default hostname)\n"), std::string::npos);

  for (const auto& [label_text, problem] : std::vector<std::pair<std::string, std::string>>{
           {std::string(101, 'a'), "A host label is at most 100 characters."},
           {"bell\x07", "A host label can't contain control characters."},
           {"c1\xc2\x85" "end", "A host label can't contain control characters."}}) {
    auto r = quarlo({"config", "name", label_text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarlo: " + problem + "\n");
  }
  EXPECT_EQ(quarlo({"config", "name", std::string(100, 'a')}).out, "Config saved\n");

  // Recording off: `audit` and `audit show` say so first.
  EXPECT_EQ(quarlo({"config", "audit", "off"}).out, "Config saved\n");
  EXPECT_EQ(admin_get("/admin/config")["config"]["audit"], false);
  const std::string notice =
      "Audit logging is turned off in Config. New actions will not be recorded.\n\n";
  EXPECT_EQ(quarlo({"audit"}).out.substr(0, notice.size()), notice);
  EXPECT_EQ(quarlo({"audit", "show", kDay, "--limit", "1"}).out,
            notice + "Audit trail · 2026-10-15 (UTC) · 1 / 1\n" + kShowDownloadNarrow);
  EXPECT_NE(quarlo({"config"}).out.find("  Audit log    off\n"), std::string::npos);
  EXPECT_EQ(quarlo({"config", "audit", "on"}).out, "Config saved\n");
  EXPECT_EQ(admin_get("/admin/config")["config"]["audit"], true);

  // The computer's folders, one line each.
  const std::string a = home_.path(), b = home_.data_dir();
  auto put = test::http_call(daemon_->port(),
                             {.method = "PUT",
                              .target = "/admin/config",
                              .headers = {{"Authorization", "Bearer " + daemon_->admin_token()},
                                          {"Content-Type", "application/json"}},
                              .body = Json{{"allowedRoots", {a, b}}}.dump()});
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string out = quarlo({"config"}).out;
  EXPECT_NE(out.find("Folders this computer allows (read-only)\n  " + a + "\n  " + b + "\n\n"),
            std::string::npos)
      << out;
}

TEST(AuditCommandsStandIn, LockedSettingsAndDaysNeverAskedFor) {
  struct Reply {
    std::string config = R"({"config":{"audit":true,"hostLabel":"  "},"locked":["audit"]})";
    int put_status = 200;
  } reply;
  test::AdminStandIn server([&](const test::ScriptedRequest& r) {
    if (r.target == "/admin/config" && r.method == "GET") return test::CannedAnswer{200, reply.config};
    if (r.target == "/admin/config") return test::CannedAnswer{reply.put_status, "{\"ok\":true}"};
    if (r.target == "/admin/audit") return test::CannedAnswer{200, R"({"days":[]})"};
    return test::CannedAnswer{404, "{}"};
  });
  test::TempHome home;
  const Env env = {{"HOME", home.path()}, {"PORT", std::to_string(server.port())}};
  auto targets = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  };

  auto shown = test::run_quarlo({"config"}, env);
  EXPECT_EQ(shown.out,
            "General\n"
            "  Host label   (default hostname)\n"
            "  Audit log    on  (set by your administrator)\n"
            "\n"
            "Folders this computer allows (read-only)\n"
            "  Any folder — this computer sets no limit\n"
            "\n"
            "Some settings are set by your administrator and cannot be changed here.\n"
            "\n"
            "Change: quarlo config name <label> · quarlo config audit on|off\n");

  const std::string locked =
      "quarlo: That setting is set by your administrator and cannot be changed here.\n";
  auto off = test::run_quarlo({"config", "audit", "off"}, env);
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, locked);
  // The host label is not locked: its change is sent, and a refusal of it
  // reads as a lock.
  reply.put_status = 403;
  auto name = test::run_quarlo({"config", "name", "Office"}, env);
  EXPECT_EQ(name.status, 1);
  EXPECT_EQ(name.err, locked);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "PUT");
  EXPECT_EQ(Json::parse(requests.back().body), Json({{"hostLabel", "Office"}}));
  std::size_t puts = 0;
  for (const auto& t : targets()) puts += t == "PUT /admin/config";
  EXPECT_EQ(puts, 1u);

  // Bad labels are refused before any request.
  const auto before = server.requests().size();
  EXPECT_EQ(test::run_quarlo({"config", "name", std::string(101, 'x')}, env).status, 1);
  EXPECT_EQ(server.requests().size(), before);

  // No day at all: no day is asked for.
  auto show = test::run_quarlo({"audit", "show"}, env);
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out,
            "No audit history. Actions get recorded once devices use sessions. Toggle it under "
            "Config.\n");
  for (const auto& t : targets()) EXPECT_EQ(t.find("GET /admin/audit/"), std::string::npos) << t;
}

TEST(AuditCommandsStandIn, DaysAreCheckedAgainstTheCalendarBeforeAnyRequest) {
  test::AdminStandIn server([&](const test::ScriptedRequest& r) {
    if (r.target == "/admin/config") return test::CannedAnswer{200, R"({"config":{"audit":true}})"};
    if (r.method == "DELETE") return test::CannedAnswer{200, R"({"day":"x","ok":true})"};
    return test::CannedAnswer{200, R"({"entries":[]})"};
  });
  test::TempHome home;
  const Env env = {{"HOME", home.path()}, {"PORT", std::to_string(server.port())}};
  struct Case {
    std::string day;
    bool real;
  };
  const Case cases[] = {
      {"2026-10-15", true},  {"2024-02-29", true},   {"2000-02-29", true},
      {"2026-12-31", true},  {"2026-13-45", false},  {"2026-02-29", false},
      {"1900-02-29", false}, {"2026-04-31", false},  {"2026-00-10", false},
      {"2026-01-00", false}, {"0000-01-01", false},  {"2026-1-01", false},
      {"2026/01/01", false}, {"2026-01-01x", false}, {"", false},
  };
  const std::string bad = "quarlo: That date could not be read — use YYYY-MM-DD.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    const auto before = server.requests().size();
    auto show = test::run_quarlo({"audit", "show", c.day}, env);
    auto del = test::run_quarlo({"audit", "delete", c.day, "--yes"}, env);
    if (c.real) {
      EXPECT_EQ(show.status, 0) << show.err;
      EXPECT_EQ(show.out, "No entries this day — nothing was recorded on " + c.day + ".\n");
      EXPECT_EQ(del.status, 0) << del.err;
      EXPECT_EQ(del.out, "Deleted the audit log for " + c.day + ".\n");
    } else {
      EXPECT_EQ(show.status, 1);
      EXPECT_EQ(show.err, bad);
      EXPECT_EQ(del.status, 1);
      EXPECT_EQ(del.err, bad);
      EXPECT_EQ(server.requests().size(), before);
    }
  }
}

}  // namespace
}  // namespace quarlo::cli
