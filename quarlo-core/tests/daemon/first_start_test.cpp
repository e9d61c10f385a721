// The real `quarlo server` on its first and later starts: what it prints and
// in which order, the usage-report notice and its ack, queued policy
// refusals sent to a linked cloud, and the update check of the standalone
// package (a fake cloud on loopback stands in for the service).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "cloud/update_check.h"
#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "lib/version.h"
#include "support/daemon_process.h"
#include "support/recording_http_server.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

std::string notice_line(const std::string& origin) {
  return "To help us improve Quarlo, a computer linked to your account sends a few feature counts "
         "once a day — numbers only, never your code, terminal output or anything you type. You "
         "can turn this off anytime: set usageReport=false in ~/.quarlo/config.json or "
         "QUARLO_USAGE_REPORT=0. Details: " +
         origin + "/privacy#usage-counts\n";
}

std::string listening_line(std::uint16_t port) {
  return std::string("quarlo ") + kVersion + " listening on 127.0.0.1:" + std::to_string(port) +
         "\n";
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FirstStart : public testing::Test {
 protected:
  // Started, its remote-access line seen (the last line of a start),
  // stopped; its whole standard output.
  std::string start_and_stop(const Env& extra = {}) {
    test::DaemonProcess::Options options;
    options.env = {{"QUARLO_TEST_CLOUD_ORIGIN", cloud_.base_url()},
                   {"QUARLO_USAGE_REPORT", std::nullopt}};
    for (const auto& [k, v] : extra) options.env[k] = v;
    test::DaemonProcess d(home_.path(), options);
    EXPECT_TRUE(d.wait_out("remote access off (off)\n")) << d.out() << d.err();
    err_ = d.err();
    EXPECT_EQ(d.stop(SIGTERM, 20s), 0);
    port_ = d.port();
    return d.out();
  }
  std::string ack() const { return home_.data_dir() + "/usage-notice-ack"; }

  test::TempHome home_;
  test::RecordingHttpServer cloud_;
  std::uint16_t port_ = 0;
  std::string err_;
};

TEST_F(FirstStart, PrintsConfigNoticeAndListeningLineInOrderThenNoNoticeAgain) {
  test::put_file(home_.data_dir() + "/config.json", R"({"hostLabel":"Box"})");
  const std::int64_t before = unix_ms_now();
  std::string out = start_and_stop();
  const std::int64_t after = unix_ms_now();
  EXPECT_EQ(out, "config.json applied: QUARLO_HOST_LABEL\n" + notice_line(cloud_.base_url()) +
                     listening_line(port_) + "remote access off (off)\nquarlo stopped\n");

  const std::string stamp = test::file_text(ack());
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  const std::int64_t shown = std::stoll(stamp);
  EXPECT_GE(shown, before);
  EXPECT_LE(shown, after);

  out = start_and_stop();
  EXPECT_EQ(out, "config.json applied: QUARLO_HOST_LABEL\n" + listening_line(port_) +
                     "remote access off (off)\nquarlo stopped\n");
  EXPECT_EQ(test::file_text(ack()), stamp) << "the first start's time stays";
  EXPECT_TRUE(cloud_.requests().empty()) << "the notice itself sends nothing";
}

TEST_F(FirstStart, ANoticeOnlyWhenTheUserHasNotDecided) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    Env env;
    std::string first_lines;  // what comes before the notice or listening line
    bool notice;
    std::string err;
  };
  const Case cases[] = {
      {"the variable set empty", std::nullopt, {{"QUARLO_USAGE_REPORT", ""}}, "", false, ""},
      {"the variable set to 0", std::nullopt, {{"QUARLO_USAGE_REPORT", "0"}}, "", false, ""},
      {"the variable set to 1", std::nullopt, {{"QUARLO_USAGE_REPORT", "1"}}, "", false, ""},
      {"config.json turns it off", R"({"usageReport":false})", {}, "config.json applied: QUARLO_USAGE_REPORT\n",
       false, ""},
      {"config.json turns it off with another setting", R"({"audit":false,"usageReport":false})", {},
       "config.json applied: QUARLO_AUDIT, QUARLO_USAGE_REPORT\n", false, ""},
      {"a variable set empty is not replaced from config.json", R"({"usageReport":true,"hostLabel":"Box"})",
       {{"QUARLO_USAGE_REPORT", ""}}, "config.json applied: QUARLO_HOST_LABEL\n", false, ""},
      {"config.json that is not JSON", "{", {}, "", true,
       "config.json is not valid JSON; ignoring it\n"},
      {"config.json without the setting", R"({"hostLabel":"Box"})", {},
       "config.json applied: QUARLO_HOST_LABEL\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.data_dir());
    if (c.config) test::put_file(home_.data_dir() + "/config.json", *c.config);
    const std::string out = start_and_stop(c.env);
    EXPECT_EQ(out, c.first_lines + (c.notice ? notice_line(cloud_.base_url()) : "") +
                       listening_line(port_) + "remote access off (off)\nquarlo stopped\n");
    EXPECT_EQ(std::filesystem::exists(ack()), c.notice);
    if (!c.err.empty()) {
      EXPECT_NE(err_.find(c.err), std::string::npos) << err_;
    }
  }
}

TEST_F(FirstStart, QueuedRefusalsGoToTheLinkedCloudAndOnlyTheRefusedOneStays) {
  {
    auto linked = write_secret(kCloudLinkSecret, R"({"url":"https://stored.invalid","token":"link-token"})");
    ASSERT_TRUE(linked) << linked.error();
  }
  const std::string accepted = R"({"n":1,"reason":"unknown_kid"})";
  const std::string refused = R"({"n":2,"reason":"bad_signature"})";
  test::put_file(home_.data_dir() + "/policy-refusals.pending",
                 "not json at all\n  " + accepted + "  \n\n" + refused + "\n");
  cloud_.script({{200, "{}"}, {500, "{}"}});
  start_and_stop({{"QUARLO_USAGE_REPORT", "0"}});

  EXPECT_EQ(test::file_text(home_.data_dir() + "/policy-refusals.pending"), refused + "\n");
  auto reqs = cloud_.requests();
  ASSERT_GE(reqs.size(), 2u);
  const std::string bodies[] = {accepted, refused};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/api/policy-refusals");
    EXPECT_EQ(reqs[i].headers["authorization"], "Bearer link-token");
    EXPECT_EQ(reqs[i].body, bodies[i]);
  }
  for (std::size_t i = 2; i < reqs.size(); ++i) {
    EXPECT_NE(reqs[i].target, "/api/policy-refusals") << "sent more than once";
  }
}

TEST_F(FirstStart, OnlyTheStandalonePackageChecksForUpdatesAtStart) {
  test::TempDir dir;
  const std::string headless = test::place_quarlo_copy(dir.path() + "/pkg");
  test::put_file(dir.path() + "/pkg/.headless", "");
  const std::string plain = test::place_quarlo_copy(dir.path() + "/plain");
  cloud_.script({{204, ""}});
  const std::string query = "/api/updates/linux-headless/" + update_architecture() + "/" +
                            std::string(kVersion) + "?first=1";

  auto run = [&](const std::string& program, bool wait_for_check) {
    test::DaemonProcess::Options options;
    options.program = program;
    options.env = {{"QUARLO_TEST_CLOUD_ORIGIN", cloud_.base_url()},
                   {"QUARLO_USAGE_REPORT", "0"},
                   {"QUARLO_NO_UPDATE_CHECK", std::nullopt}};
    test::DaemonProcess d(home_.path(), options);
    ASSERT_TRUE(d.wait_out("remote access off (off)\n")) << d.out() << d.err();
    if (wait_for_check) {
      EXPECT_TRUE(cloud_.wait_for_requests(1, 20s));
    }
    EXPECT_EQ(d.stop(SIGTERM, 20s), 0);
  };
  run(headless, true);
  auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, query);

  // A fresh home, so a check would be the day's first again.
  std::filesystem::remove_all(home_.data_dir());
  run(plain, false);
  EXPECT_EQ(cloud_.requests().size(), 1u) << "a plain copy asked for updates";
}

}  // namespace
}  // namespace quarlo
