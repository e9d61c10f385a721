// `quarlo support send` against a fake support service on loopback, and
// `quarlo support details` with the daemon stopped and running, its log part
// and what it hides.
#include "commands/support_command.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "lib/build_arch.h"
#include "lib/version.h"
#include "support/daemon_process.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

struct Answer {
  int status;
  std::string body;
};

class SupportCommand : public testing::Test {
 protected:
  test::ProcessResult run(const std::vector<std::string>& args, Env env = {}) {
    Env all = {{"HOME", home_.path()},
               {"QUARLO_BIND_HOST", "127.0.0.1"},
               {"QUARLO_TOKEN", std::nullopt},
               {"PORT", std::nullopt},
               {"http_proxy", std::nullopt},
               {"all_proxy", std::nullopt},
               {"ALL_PROXY", std::nullopt}};
    for (auto& [k, v] : env) all[k] = v;
    return test::run_quarlo(args, all);
  }

  test::ProcessResult send(test::ScriptedHttpServer& server, const std::vector<std::string>& args) {
    std::vector<std::string> all{"support", "send"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, {{"QUARLO_TEST_CLOUD_ORIGIN",
                      "http://127.0.0.1:" + std::to_string(server.port())}});
  }

  test::TempHome home_;
};

test::ScriptedHttpServer::Handler answering(Answer a) {
  return [a](const test::ScriptedRequest&, int fd) {
    test::write_all(fd, test::http_answer(a.status, {{"Content-Type", "application/json"}}, a.body));
  };
}

std::string expected_body(const std::string& kind, const std::string& message,
                          const std::string& contact_member) {
  return R"({"kind":")" + kind + R"(","message":")" + message + R"(","appVersion":")" +
         kVersion + R"(","os":"linux","arch":")" + std::string(build_arch()) + "\"" +
         contact_member + "}";
}

TEST_F(SupportCommand, AnEmptyMessageIsRefusedAndNothingIsSent) {
  test::ScriptedHttpServer server(answering({201, R"({"id":"C-1"})"}));
  auto r = send(server, {"   "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarlo: Write what happened first.\n");
  r = send(server, {" \t ", "--feedback"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarlo: Write your feedback first.\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SupportCommand, TheCaseCarriesWhatTheUserWroteAndNoCredential) {
  // Linked: the link's token must still stay at home.
  ASSERT_TRUE(write_secret(kCloudLinkSecret,
                           R"({"url":"https://cloud.quarlo.dev","token":"link-token-never-sent"})"));
  test::ScriptedHttpServer server(answering({201, R"({"id":"C-1"})"}));
  auto r = send(server, {" Sessions stop ", "--contact", " a@b.example "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sent. Your case number is C-1.\n");
  r = send(server, {"Love it", "--feedback", "--contact", "   "});
  EXPECT_EQ(r.status, 0) << r.err;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/support/cases");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            expected_body("support", "Sessions stop", R"(,"contact":"a@b.example")"));
  EXPECT_EQ(requests[1].body, expected_body("feedback", "Love it", ""));
  for (const auto& q : requests) {
    EXPECT_EQ(q.header("Authorization"), std::nullopt);
    EXPECT_EQ(q.body.find("link-token-never-sent"), std::string::npos);
  }
}

TEST_F(SupportCommand, EachOutcomeHasItsWordsAndOneRequest) {
  struct Case {
    Answer answer;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{201, R"({"id":"C-1"})"}, 0, "Sent. Your case number is C-1.\n", ""},
      {{200, "{}"}, 0, "Sent.\n", ""},
      {{200, R"({"id":""})"}, 0, "Sent.\n", ""},
      {{202, R"({"id":7})"}, 0, "Sent.\n", ""},
      {{200, ""}, 1, "",
       "quarlo: Your message went through, but we could not read the confirmation.\n"},
      {{400, R"({"id":"C-2"})"}, 1, "",
       "quarlo: Your message is too long to send. Try shortening it and send again.\n"},
      {{429, ""}, 1, "", "quarlo: Too many messages just now. Try again in a minute.\n"},
      {{500, ""}, 1, "",
       "quarlo: Your message could not be sent just now. Please try again in a few minutes.\n"},
      {{302, ""}, 1, "",
       "quarlo: Your message could not be sent just now. Please try again in a few minutes.\n"},
  };
  for (const auto& c : cases) {
    test::ScriptedHttpServer server(answering(c.answer));
    auto r = send(server, {"hello"});
    EXPECT_EQ(r.status, c.status) << c.answer.status << " " << c.answer.body;
    EXPECT_EQ(r.out, c.out) << c.answer.status << " " << c.answer.body;
    EXPECT_EQ(r.err, c.err) << c.answer.status << " " << c.answer.body;
    // Only requests carrying this message count: under a parallel run another
    // test may knock at a port it believed free, which this server now holds.
    const auto reqs = server.requests();
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                            [](const test::ScriptedRequest& q) {
                              return q.body.find("hello") != std::string::npos;
                            }),
              1)
        << "never a retry";
  }
  const std::string nobody = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto r = run({"support", "send", "hello"}, {{"QUARLO_TEST_CLOUD_ORIGIN", nobody}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarlo: Could not reach support. Check your connection and try again.\n");
}

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST_F(SupportCommand, DetailsWithTheDaemonStoppedAndTheLogsEnd) {
  const std::string head = "Quarlo " + std::string(kVersion) + "\nos: linux " +
                           std::string(build_arch()) + "\ndaemon: unreachable\n";
  const std::string port = std::to_string(test::free_loopback_port());
  const std::string log = home_.data_dir() + "/logs/server.log";
  struct Case {
    std::optional<std::string> log;
    std::string want_log_part;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {numbered_lines(1, 10), "\n--- log (last 60 lines) ---\n" + numbered_lines(1, 10)},
      {numbered_lines(1, 1000), "\n--- log (last 60 lines) ---\n" + numbered_lines(941, 1000)},
      {"a\r\nb\xff\r\nc", "\n--- log (last 60 lines) ---\na\nb\xef\xbf\xbd\nc\n"},
      {"", "\n--- log (last 60 lines) ---\n"},
  };
  for (const auto& c : cases) {
    if (c.log) test::put_file(log, *c.log);
    auto r = run({"support", "details", "--port", port});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head + c.want_log_part);
  }
}

TEST_F(SupportCommand, DetailsAskTheRunningDaemon) {
  test::DaemonProcess daemon(home_.path());
  auto r = run({"support", "details", "--port", std::to_string(daemon.port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\ndaemon: running=true v" + std::string(kVersion) +
                       " sessions=0 devices=0\n"),
            std::string::npos)
      << r.out;
}

TEST_F(SupportCommand, DetailsHideEverySecret) {
  const std::string dir = home_.data_dir();
  const std::string file_token = "file-admin-token-abcdefghijklmnopqrstuvwxyz";
  const std::string env_token = "env-admin-token-abcdefghijklmnopqrstuvwxyz0";
  const std::string key = "QkFTRTY0IHB1YmxpYyBrZXkgb2YgYSBwaG9uZSEhISE=";  // 44 characters
  ASSERT_EQ(key.size(), 44u);
  const std::string link_token = "cloud-link-token-in-the-store-only";
  const std::string tunnel_token = "tunnel-token-in-the-store-only-1";
  const std::string prefix_of_key = key.substr(0, 20);
  test::put_file(dir + "/token", file_token + "\n");
  test::put_file(dir + "/device-keys.json",
                 R"({"devices":[{"label":"myphon","publicKey":")" + key + R"("},)" +
                     R"({"label":"other","publicKey":")" + prefix_of_key + R"("}]})");
  ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://cloud.quarlo.dev","token":")" +
                                                 link_token + "\"}"));
  ASSERT_TRUE(write_secret(kTunnelTokenSecret, tunnel_token));
  test::put_file(dir + "/logs/server.log",
                 "paired myphon key " + key + "\n" + "token " + file_token + " env " + env_token +
                     "\n" + "link " + link_token + " tunnel " + tunnel_token + "\n" + "twice " +
                     key + key + "\n");
  auto r = run({"support", "details", "--port", std::to_string(test::free_loopback_port())},
               {{"QUARLO_TOKEN", env_token}});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& secret : {file_token, env_token, key, link_token, tunnel_token, prefix_of_key})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r.out;
  EXPECT_NE(r.out.find("paired myphon key [redacted:44chars]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("twice [redacted:44chars][redacted:44chars]\n"), std::string::npos);
  EXPECT_NE(r.out.find("token [redacted:" + std::to_string(file_token.size()) + "chars] env "),
            std::string::npos);
}

}  // namespace
}  // namespace quarlo::cli
