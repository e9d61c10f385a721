// `status`, `token`, `rotate-token`, `notice` and `remote` as a user runs
// them: the real program in a temporary HOME, against a real daemon, a
// /health stand-in or nothing at all, and a fake update server reached
// through the test build's cloud origin.
#include <gtest/gtest.h>
#include <unistd.h>

#include "attention/push_tokens.h"
#include "foundation/cloud_link.h"
#include "foundation/host.h"
#include "lib/version.h"
#include "commands/status_commands.h"
#include "support/admin_stand_in.h"
#include "support/audit_entries.h"
#include "support/daemon_process.h"
#include "support/http_client.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

class StatusCommands : public testing::Test {
 protected:
  Env env(Env more = {}) const {
    Env e{{"HOME", home_.path()},
          {"PORT", std::nullopt},
          {"QUARLO_TOKEN", std::nullopt},
          {"QUARLO_INIT", "none"},
          {"QUARLO_SESSION_HOST_BIN", std::nullopt},
          {"QUARLO_TEST_CLOUD_ORIGIN", std::nullopt}};
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
  test::ProcessResult run(const std::vector<std::string>& args, Env more = {},
                          const std::string& program = {}) {
    if (program.empty()) return test::run_quarlo(args, env(std::move(more)));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, env(std::move(more)));
  }
  std::string data(const std::string& name) const { return home_.data_dir() + "/" + name; }
  // A stored link, in the older plain file the loader still reads.
  void link() const {
    test::put_file(data("cloud-link.json"), R"({"url":"https://elsewhere.test","token":"tok"})");
  }

  test::TempHome home_;
};

std::string port_text(std::uint16_t p) { return std::to_string(p); }

// ---- status ----------------------------------------------------------------

TEST_F(StatusCommands, StatusOfAPlainCopyWithTheDaemonStoppedPrintsEveryLine) {
  const std::uint16_t port = test::free_loopback_port();
  auto r = run({"status", "--port", port_text(port)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string home = home_.path();
  EXPECT_EQ(r.out, "quarlo " + std::string(kVersion) + "\n" +
                       "host        " + host_label() + " (" + host_id() + ")\n" +
                       "unit        " + home + "/.config/systemd/user/quarlo.service\n" +
                       "token       " + home + "/.quarlo/token\n" +
                       "sessions    0\n"
                       "push        unavailable (not linked) (0 device(s) registered)\n"
                       "cloud       not linked (everything self-hosted still works)\n"
                       "daemon      NOT running on :" +
                       port_text(port) + "\n");
  EXPECT_EQ(r.err, "");

  // Without an option, PORT or an installed definition: the default port.
  auto plain = run({"status"});
  EXPECT_NE(plain.out.find(" on :38787\n"), std::string::npos) << plain.out;
  auto from_env = run({"status"}, {{"PORT", port_text(port)}});
  EXPECT_NE(from_env.out.find("daemon      NOT running on :" + port_text(port) + "\n"),
            std::string::npos);
}

TEST_F(StatusCommands, StatusSeesARunningDaemonALinkPushTokensAndAMissingSessionHost) {
  test::DaemonProcess daemon(home_.path());
  link();
  ASSERT_TRUE(save_push_tokens({{std::string(30, 'a'), "ios", std::nullopt},
                                {std::string(30, 'b'), "android", std::string("phone-1")}}));
  auto r = run({"status", "--port", port_text(daemon.port())},
               {{"QUARLO_SESSION_HOST_BIN", home_.path() + "/no-such-program"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = {
      "sessions    not available — run `quarlo doctor`\n",
      "push        via cloud relay (2 device(s) registered)\n",
      "cloud       linked to " + std::string(kCloudBaseUrl) + "\n",
      "daemon      running on :" + port_text(daemon.port()) + "\n"};
  for (const auto& line : lines)
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
  EXPECT_EQ(r.out.find("update"), std::string::npos);
}

TEST_F(StatusCommands, StatusOfTheStandalonePackageChecksForAnUpdate) {
  test::TempDir dir;
  const std::string copy = test::place_quarlo_copy(dir.path() + "/pkg");
  test::put_file(dir.path() + "/pkg/.headless", "");
  std::mutex mu;
  std::pair<int, std::string> answer;
  test::ScriptedHttpServer server([&](const test::ScriptedRequest&, int fd) {
    std::lock_guard lock(mu);
    test::write_all(fd, test::http_answer(answer.first, {{"Content-Type", "application/json"}},
                                          answer.second));
  });
  const std::string origin = "http://127.0.0.1:" + port_text(server.port());
  const std::string manifest =
      R"({"version":"9.0.0","url":"https://x.test/q.tar.gz","signature":"sig"})";
  struct Case {
    std::string origin;
    int status;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {origin, 204, "", "update      up to date\n"},
      {origin, 200, manifest, "update      9.0.0 available — run `quarlo update`\n"},
      {"http://127.0.0.1:" + port_text(test::free_loopback_port()), 0, "",
       "update      could not check (could not connect to the update server)\n"},
  };
  const std::uint16_t port = test::free_loopback_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    {
      std::lock_guard lock(mu);
      answer = {c.status, c.body};
    }
    auto r = run({"status", "--port", port_text(port)}, {{"QUARLO_TEST_CLOUD_ORIGIN", c.origin}},
                 copy);
    EXPECT_EQ(r.status, 0) << r.err;
    // The update line comes last, after the daemon line.
    const std::string tail = "daemon      NOT running on :" + port_text(port) + "\n" + c.line;
    EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  }
}

// ---- token, rotate-token, notice ---------------------------------------------

TEST_F(StatusCommands, TokenIsMadeOnceAndTheEnvironmentOverridesIt) {
  auto first = run({"token"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.out.size(), 33u) << first.out;
  EXPECT_EQ(first.out.back(), '\n');
  EXPECT_EQ(test::file_mode(data("token")) & 0777, 0600u);
  EXPECT_EQ(test::file_text(data("token")), first.out);
  EXPECT_EQ(run({"token"}).out, first.out);
  EXPECT_EQ(run({"token"}, {{"QUARLO_TOKEN", "from-the-environment"}}).out,
            "from-the-environment\n");
}

TEST_F(StatusCommands, RotateTokenReplacesTheTokenAndRecordsIt) {
  const std::string before = run({"token"}).out;
  auto r = run({"rotate-token"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 33u);
  EXPECT_NE(r.out, before);
  EXPECT_EQ(r.err, "every existing session is now invalid; re-pair your devices\n");
  EXPECT_EQ(test::file_text(data("token")), r.out);
  EXPECT_EQ(test::audit_entries_of(AuditKind::kTokenRotate).size(), 1u);
}

TEST_F(StatusCommands, RotateTokenThatCannotWriteFailsAndKeepsNoEntry) {
  test::put_file(data("token"), "old-token\n");
  test::put_folder_in_place_of(data("token"));
  auto r = run({"rotate-token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quarlo: could not rotate: ")) << r.err;
  EXPECT_GT(r.err.size(), std::string("quarlo: could not rotate: \n").size());
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kTokenRotate).empty());
}

// A token rotated because it leaked must stop opening the admin routes at
// once, while the command line keeps working with the new one.
TEST_F(StatusCommands, RotatedTokenLocksTheOldOneOutOfARunningDaemon) {
  test::DaemonProcess daemon(home_.path());
  const std::string old_token = daemon.admin_token();
  auto old_ok = test::http_get(daemon.port(), "/admin/devices",
                               {{"Authorization", "Bearer " + old_token}});
  ASSERT_EQ(old_ok.status, 200);

  auto rotated = run({"rotate-token"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string new_token = rotated.out.substr(0, rotated.out.size() - 1);

  auto list = run({"device", "list"}, {{"PORT", port_text(daemon.port())}});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(test::http_get(daemon.port(), "/admin/devices",
                           {{"Authorization", "Bearer " + old_token}})
                .status,
            401);
  EXPECT_EQ(test::http_get(daemon.port(), "/admin/devices",
                           {{"Authorization", "Bearer " + new_token}})
                .status,
            200);
}

TEST_F(StatusCommands, NoticeIsTheLastParagraphOfTheHelp) {
  auto notice = run({"notice"});
  ASSERT_EQ(notice.status, 0);
  ASSERT_EQ(std::count(notice.out.begin(), notice.out.end(), '\n'), 1) << notice.out;
  auto help = run({"--help"});
  std::string text = help.out;
  while (text.ends_with('\n')) text.pop_back();
  const auto last_paragraph = text.rfind("\n\n");
  ASSERT_NE(last_paragraph, std::string::npos);
  EXPECT_EQ(text.substr(last_paragraph + 2) + "\n", notice.out);
}

// ---- remote ----------------------------------------------------------------

TEST_F(StatusCommands, RemoteOffWritesTheSwitchWithoutProbing) {
  test::AdminStandIn health([](const test::ScriptedRequest&) { return test::CannedAnswer{}; });
  test::put_file(data("config.json"), R"({"zeta":1,"alpha":{"b":2,"a":1},"remote":true})");
  auto r = run({"remote", "off"}, {{"PORT", port_text(health.port())}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Remote access is off. Your phone still works on this network.\n");
  EXPECT_EQ(test::file_text(data("config.json")),
            "{\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"remote\": false,\n"
            "  \"zeta\": 1\n}");
  EXPECT_TRUE(health.requests().empty());
}

TEST_F(StatusCommands, RemoteOnNeedsALinkAndLeavesTheSettingsAlone) {
  const std::string before = R"({"remote":false, "x": [1,2]})";
  test::put_file(data("config.json"), before);
  auto r = run({"remote", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quarlo: this computer is not linked to an account yet — link it with `quarlo cloud "
            "login`, then run `quarlo remote on` again\n");
  EXPECT_EQ(test::file_text(data("config.json")), before);
}

TEST_F(StatusCommands, RemoteOnWhenLinkedSaysWhetherTheServerRuns) {
  link();
  auto r = run({"remote", "on"}, {{"PORT", port_text(test::free_loopback_port())}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Remote access is on. Your phone can reach this computer from anywhere in a few "
            "seconds.\nThe server is not running — start it with `quarlo start`.\n");
  EXPECT_EQ(test::file_text(data("config.json")), "{\n  \"remote\": true\n}");

  test::AdminStandIn health([](const test::ScriptedRequest&) { return test::CannedAnswer{}; });
  auto running = run({"remote", "on"}, {{"PORT", port_text(health.port())}});
  EXPECT_EQ(running.out,
            "Remote access is on. Your phone can reach this computer from anywhere in a few "
            "seconds.\n");
}

TEST_F(StatusCommands, DamagedSettingsFileStopsTheSwitchAndReadsAsOff) {
  link();
  test::put_file(data("config.json"), "{");
  for (const std::string word : {"on", "off"}) {
    auto r = run({"remote", word}, {{"PORT", port_text(test::free_loopback_port())}});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "quarlo: could not turn remote access " + word +
                         ": the settings file is damaged; fix or remove it first\n");
    EXPECT_EQ(test::file_text(data("config.json")), "{");
  }
  auto status = run({"remote", "status", "--port", port_text(test::free_loopback_port())});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.out.starts_with("remote      off\n")) << status.out;
}

TEST_F(StatusCommands, RemoteStatusShowsTheReachTheDaemonPublished) {
  test::AdminStandIn health([](const test::ScriptedRequest&) { return test::CannedAnswer{}; });
  const std::string live_pid = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> file;  // remote-status.json; nothing: none
    bool switch_on;
    std::string reach;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "unknown — restart the server to pick up this version"},
      {"not json", true, "unknown — restart the server to pick up this version"},
      {R"({"state":"on","hostname":"h.example","pid":)" + live_pid + "}", true,
       "connected: https://h.example"},
      {R"({"state":"off","reason":"link_invalid"})", true,
       "link invalid — The cloud no longer accepts this computer's link (invalid or revoked). "
       "Link this computer again with `quarlo cloud login`. Your phone keeps working on this "
       "network."},
      {R"({"state":"retrying"})", true, "can't reach the cloud right now, retrying"},
      {R"({"state":"off"})", true, "not connected"},
      {R"({"state":"off","reason":"off"})", false, "not connected (remote access is off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    test::put_file(data("config.json"), c.switch_on ? R"({"remote":true})" : R"({"remote":false})");
    if (c.file)
      test::put_file(data("remote-status.json"), *c.file);
    else
      std::remove(data("remote-status.json").c_str());
    auto r = run({"remote", "status", "--port", port_text(health.port())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.switch_on ? "remote      on\n" : "remote      off\n") +
                         "reach       " + c.reach + "\n");
  }

  const std::uint16_t nobody = test::free_loopback_port();
  std::remove(data("config.json").c_str());
  auto r = run({"remote", "status", "--port", port_text(nobody)});
  EXPECT_EQ(r.out, "remote      off\ndaemon      NOT running on :" + port_text(nobody) + "\n");
}

}  // namespace
}  // namespace quarlo::cli
