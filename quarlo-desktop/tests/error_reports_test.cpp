// The desktop's failure reports: what `record_error` and an escaped
// exception write to `daemon.log` and queue, the queue's size and names,
// the sender against a fake cloud, and the diagnostics text against a
// stand-in daemon. A temporary HOME whose admin token every text must hide.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <regex>
#include <thread>

#include "cloud_fakes.h"
#include "desktop_fakes.h"
#include "lib/build_arch.h"
#include "lib/files.h"
#include "lib/located_error.h"
#include "lib/version.h"
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/diagnostics.h"
#include "quarlo-desktop/src/lib/error_reports.h"
#include "quarlo-desktop/src/lib/setup.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"

namespace quarlo::desktop {
namespace {

namespace qt = quarlo::test;

const std::string kAdmin = "0123456789abcdef0123456789abcdef";
const std::string kDash = " \xe2\x80\x94 ";
const std::string kCut = "\xe2\x80\xa6 truncated";
const std::string kV = kVersion;

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& path : list_json_files(folder)) names.push_back(file_name(path));
  return names;
}

class ErrorReports : public testing::Test {
 protected:
  ErrorReports() {
    qt::put_file(home_.data_dir() + "/token", kAdmin + "\n");
    cx_.home = home_.path();
    cx_.data_dir = home_.data_dir();
    cx_.log_dir = home_.path() + "/logs";
  }
  ~ErrorReports() override { clear_crash_hook(); }

  std::string log() const { return qt::file_text(*cx_.log_dir + "/daemon.log"); }
  std::string queue() const { return *cx_.log_dir + "/crash-queue"; }
  std::vector<std::string> queued_texts() const {
    std::vector<std::string> texts;
    for (const auto& path : list_json_files(queue())) texts.push_back(qt::file_text(path));
    return texts;
  }
  // The hook as the setup installs it, reporting for real into the log folder.
  void install_hook() {
    services_.on_report_panic = [home = cx_.home](const std::optional<std::string>& dir) {
      report_current_exception(dir, home);
    };
    shell_.log_folder = cx_.log_dir;
    ASSERT_TRUE(run_setup(shell_, services_, SetupOptions{cx_.data_dir, ::getpid()}));
  }

  qt::TempHome home_;
  qt::ScopedEnv token_{"QUARLO_TOKEN", std::nullopt};
  DesktopContext cx_;
  qt::CallLog calls_;
  qt::RecordingServices services_{calls_};
  qt::FakeSetupShell shell_{calls_};
};

TEST_F(ErrorReports, RecordErrorLogsTheStackAndQueuesTheHeadline) {
  struct Case {
    std::string what, message;
    std::optional<std::string> stack;
    std::string logged;  // after the headline's "[render] v<v> "
  };
  const std::string a399(399, 'a');
  const std::string w80(80, 'w');
  const Case cases[] = {
      {"x", a399 + "\xc3\xa9" + std::string(99, 'b'), std::nullopt, "x" + kDash + a399 + kCut},
      {" " + w80 + " ", "m", std::nullopt, w80 + kDash + "m"},
      {"x", "one\r\ntwo", std::nullopt, "x" + kDash + "one  two"},
      {"x", "y", "  first\nsecond  ", "x" + kDash + "y\n  stack:first\n  second"},
      {"x", "y", "   ", "x" + kDash + "y"},
      {"x", "token " + kAdmin, std::string("at " + kAdmin), "x" + kDash + "token [redacted:32chars]\n  stack:at [redacted:32chars]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    cx_.log_dir = home_.path() + "/logs-" + std::to_string(n++);
    handle_record_error(cx_, c.what, c.message, c.stack);
    EXPECT_EQ(log(), "[render] v" + kV + " " + c.logged + "\n") << c.message;
    auto texts = queued_texts();
    ASSERT_EQ(texts.size(), 1u);
    // The queue holds the headline alone.
    const std::string headline = "[render] v" + kV + " " + c.logged.substr(0, c.logged.find('\n'));
    EXPECT_EQ(json::decode<QueuedReport>(texts[0])->body, headline);
  }
  cx_.log_dir = home_.path() + "/logs-exact";
  handle_record_error(cx_, "x", "y", "s");
  EXPECT_EQ(queued_texts(), std::vector<std::string>{R"({"kind":"render","app_version":")" + kV +
                                                     R"(","os":"linux","arch":")" + std::string(build_arch()) +
                                                     R"(","body":"[render] v)" + kV + " x" + kDash +
                                                     R"(y","attempts":0})"});
  EXPECT_EQ(qt::file_mode(list_json_files(queue()).at(0)) & 0777, 0600u);
  // A log folder that is a plain file: nothing is written, nothing fails.
  qt::put_file(home_.path() + "/plain", "x");
  cx_.log_dir = home_.path() + "/plain";
  handle_record_error(cx_, "x", "y", std::nullopt);
  EXPECT_EQ(qt::file_text(home_.path() + "/plain"), "x");
}

TEST_F(ErrorReports, AnExceptionEscapingAWorkerIsReportedAndTheProcessGoesOn) {
  install_hook();
  int line = 0;
  std::thread worker(reporting_escapes([&line] {
    line = __LINE__ + 1;
    throw LocatedError("boom with " + kAdmin);
  }));
  worker.join();
  const std::string want = "[panic] v" + kV + " " + __FILE__ + ":" + std::to_string(line) + kDash +
                           "boom with [redacted:32chars]";
  EXPECT_EQ(log(), want + "\n");
  auto texts = queued_texts();
  ASSERT_EQ(texts.size(), 1u);
  auto report = json::decode<QueuedReport>(texts[0]);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kind, "panic");
  EXPECT_EQ(report->body, want);

  std::thread(reporting_escapes([] { throw 7; })).join();
  EXPECT_EQ(log(), want + "\n[panic] v" + kV + " unknown:0" + kDash + "<non-string panic>\n");
  EXPECT_EQ(queued_texts().size(), 2u);
}

std::string g_death_log;

TEST_F(ErrorReports, TerminateWritesTheLineThenRunsThePreviousHandler) {
  EXPECT_EXIT(
      {
        g_death_log = *cx_.log_dir + "/daemon.log";
        std::set_terminate([] {
          std::fprintf(stderr, "previous handler saw: %s", qt::file_text(g_death_log).c_str());
          std::abort();
        });
        shell_.swap_for_real = true;
        install_hook();
        try {
          throw LocatedError("fatal");
        } catch (...) {
          std::terminate();
        }
      },
      testing::KilledBySignal(SIGABRT), "previous handler saw: \\[panic\\] v[^ ]+ [^ ]+:[0-9]+ .+ fatal");
}

TEST_F(ErrorReports, TheQueueKeepsFiftyAndIgnoresOtherEntries) {
  for (std::size_t old : {50u, 52u}) {
    std::filesystem::remove_all(queue());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < old; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "%013zu-%09zu.json", 1000000000000 + i, i);
      names.push_back(name);
      qt::put_file(queue() + "/" + name, "{}");
    }
    for (const char* other : {"notes.txt", ".json", "x.json.tmp-1"}) qt::put_file(queue() + "/" + other, "x");
    queue_report(*cx_.log_dir, new_report("render", "b"));
    auto now = names_in(queue());
    ASSERT_EQ(now.size(), 50u);
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.end() - 1),
              std::vector<std::string>(names.end() - 49, names.end()));
    EXPECT_TRUE(std::regex_match(now.back(), std::regex(R"(^\d{13}-\d{9}\.json$)"))) << now.back();
    EXPECT_GT(now.back(), names.back());
    for (const char* other : {"notes.txt", ".json", "x.json.tmp-1"})
      EXPECT_EQ(qt::file_text(queue() + "/" + other), "x");
  }
}

class ReportSender : public ErrorReports {
 protected:
  ReportSender() { cloud_.script("POST", "/api/reports", {{.status = 200}}); }
  void queue_file(const std::string& name, const std::string& text) { qt::put_file(queue() + "/" + name, text); }
  void send() { send_queued_reports(*cx_.log_dir, cx_); }
  std::vector<qt::FakeCloudRequest> sent() const { return cloud_.requests("POST", "/api/reports"); }

  qt::FakeCloud cloud_;
  qt::ScopedEnv origin_{"QUARLO_TEST_CLOUD_ORIGIN", cloud_.origin()};
};

TEST_F(ReportSender, SendsTheRedactedFirstLineAndDeletesWhatWasTaken) {
  const std::string long_line(700, 'z');
  queue_report(*cx_.log_dir, new_report("panic", "[panic] at /home/bob/x with " + kAdmin + "\nsecond line"));
  queue_report(*cx_.log_dir, new_report("render", long_line));
  queue_file("9999999999999-000000000.json", R"({"kind":"panic","app_version":"1","os":"o","arch":"a","body":"b"})");
  send();
  auto seen = sent();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"appVersion":")" + kV + R"(","os":"linux","arch":")" + std::string(build_arch()) +
                              R"(","kind":"panic","body":"[panic] at /home/<user>/x with [redacted:32chars]"})");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(json::parse_strict(seen[1].body)->at("body"), std::string(600, 'z') + kCut);
  // Without "attempts" it still reads.
  EXPECT_EQ(seen[2].body, R"({"appVersion":"1","os":"o","arch":"a","kind":"panic","body":"b"})");
  EXPECT_TRUE(names_in(queue()).empty());
  EXPECT_EQ(log(), "(missing)");
}

TEST_F(ReportSender, EachAnswerSettlesOrCountsAnAttempt) {
  struct Case {
    int status;
    std::vector<std::string> attempts;  // after each of three starts; "gone" when deleted
  };
  const Case cases[] = {
      {204, {"gone"}}, {400, {"gone"}}, {500, {"1", "2", "gone"}}, {404, {"1", "2", "gone"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(queue());
    cloud_.script("POST", "/api/reports", {{.status = c.status}});
    queue_report(*cx_.log_dir, new_report("render", "b"));
    const std::string path = list_json_files(queue()).at(0);
    for (const auto& want : c.attempts) {
      send();
      if (want == "gone") {
        EXPECT_EQ(qt::file_text(path), "(missing)") << c.status;
      } else {
        auto report = json::decode<QueuedReport>(qt::file_text(path));
        ASSERT_TRUE(report) << c.status;
        EXPECT_EQ(std::to_string(report->attempts), want) << c.status;
      }
    }
  }
}

TEST_F(ReportSender, NothingIsSentWhileReportsAreOff) {
  qt::put_file(cx_.data_dir + "/desktop.json", R"({"crash_reports":false})");
  handle_record_error(cx_, "x", "y", std::nullopt);
  send();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(names_in(queue()).size(), 1u);
}

TEST_F(ReportSender, UnreadableAndUnprovableReportsAreDropped) {
  // The user-folder step turns the body into this stored value again.
  qt::put_file(cx_.data_dir + "/push-tokens.json", R"(["/home/<user>/abcdefgh"])");
  queue_file("0000000000001-000000000.json", "not json");
  queue_file("0000000000002-000000000.json", R"({"kind":"panic","app_version":"1","os":"o","arch":"a"})");
  send();
  EXPECT_TRUE(names_in(queue()).empty());
  EXPECT_EQ(log(), "(missing)");

  queue_report(*cx_.log_dir, new_report("panic", "/home/bob/abcdefgh"));
  send();
  EXPECT_TRUE(names_in(queue()).empty());
  EXPECT_EQ(log(), std::string(kReportDroppedLine) + "\n");

  cx_.home.reset();
  queue_report(*cx_.log_dir, new_report("panic", "plain"));
  send();
  EXPECT_TRUE(names_in(queue()).empty());
  EXPECT_EQ(log(), std::string(kReportDroppedLine) + "\n" + std::string(kReportDroppedLine) + "\n");
  EXPECT_TRUE(sent().empty());
}

TEST_F(ErrorReports, TheSignedInAccessTokenIsHiddenToo) {
  test::MemoryStoreGuard guard;
  guard.store().set_item("access-token-of-the-user");
  ASSERT_EQ(load_cloud_token(), "access-token-of-the-user");
  EXPECT_EQ(redact_for_desktop("Bearer access-token-of-the-user", "/srv"), "Bearer [redacted:24chars]");
  EXPECT_EQ(redacted_summary("access-token-of-the-user", cx_.home), "[redacted:24chars]");
}

class Diagnostics : public ErrorReports {
 protected:
  std::string copy(std::uint16_t port) {
    qt::put_file(cx_.data_dir + "/config.json", R"({"port":)" + std::to_string(port) + "}");
    auto services = make_builtin_services();
    return copy_diagnostics(*services, cx_);
  }
  const std::string head_ = "Quarlo " + kV + "\nos: linux " + std::string(build_arch()) + "\n";
};

TEST_F(Diagnostics, TheDaemonLineAndTheLogsEnd) {
  qt::AdminStandIn daemon([](const qt::ScriptedRequest&) {
    return qt::CannedAnswer{200, R"({"running":true,"version":")" + kV + R"(","sessions":2})"};
  });
  const std::string running = head_ + "daemon: running=true v" + kV + " sessions=Some(2) devices=None\n";
  EXPECT_EQ(copy(daemon.port()), running);
  EXPECT_EQ(copy(qt::free_loopback_port()),
            head_ + "daemon: unreachable (This computer's background service is not responding right now.)\n");

  const std::string header = "\n--- log (last 60 lines) ---\n";
  std::string ten, hundred, last60;
  for (int i = 0; i < 10; ++i) ten += "line " + std::to_string(i) + "\r\n";
  for (int i = 0; i < 100; ++i) hundred += "l" + std::to_string(i) + "\n";
  for (int i = 40; i < 100; ++i) last60 += "l" + std::to_string(i) + "\n";
  std::string ten_lf;
  for (int i = 0; i < 10; ++i) ten_lf += "line " + std::to_string(i) + "\n";
  struct Case {
    std::optional<std::string> file;
    std::string log_part;
  };
  const Case cases[] = {
      {ten, header + ten_lf},
      {hundred, header + last60},
      {std::nullopt, ""},
      {"", header},
      {"token " + kAdmin + "\n", header + "token [redacted:32chars]\n"},
      {"at " + home_.path() + "/x\n", header + "at ~/x\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(*cx_.log_dir);
    if (c.file) qt::put_file(*cx_.log_dir + "/daemon.log", *c.file);
    EXPECT_EQ(copy(daemon.port()), running + c.log_part) << c.file.value_or("(none)");
  }
}

}  // namespace
}  // namespace quarlo::desktop
