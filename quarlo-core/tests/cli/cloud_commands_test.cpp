// The `cloud` commands as a user runs them: the real program in a
// temporary HOME talking to a fake cloud on loopback through the test
// build's cloud origin, with a real daemon where `cloud status` asks one.
#include "commands/cloud_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "foundation/cloud_link.h"
#include "foundation/cloud_notices.h"
#include "foundation/host.h"
#include "foundation/secret_store.h"
#include "lib/spawn.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using test::FakeCloudAnswer;

constexpr std::string_view kStart = "/api/native/device/start";
constexpr std::string_view kPoll = "/api/native/device/poll";
constexpr std::string_view kSelf = "/api/native/server-links/self";

std::string started_body(int interval, int expires) {
  return R"({"deviceCode":"dc-1","userCode":"WXYZ-1234","verificationUri":"https://cloud.test/link",)"
         R"("interval":)" +
         std::to_string(interval) + R"(,"expiresIn":)" + std::to_string(expires) + "}";
}

const FakeCloudAnswer kPending{.status = 400, .body = R"({"error":"authorization_pending"})"};
const FakeCloudAnswer kApproved{.status = 200, .body = R"({"token":"new-link-token"})"};

std::string code_lines(int minutes) {
  return "\nTo link this computer, open this page on any device where you're signed in:\n\n"
         "  https://cloud.test/link\n\nand enter this code:\n\n  WXYZ-1234\n\n"
         "Waiting for approval. The code works for " +
         std::to_string(minutes) + " minutes; Ctrl-C to cancel.\n";
}

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class CloudCommands : public testing::Test {
 protected:
  Env env(Env more = {}) const {
    Env e{{"HOME", home_.path()},
          {"PORT", std::to_string(test::free_loopback_port())},
          {"QUARLO_TOKEN", std::nullopt},
          {"QUARLO_INIT", "none"},
          {"QUARLO_TEST_CLOUD_ORIGIN", cloud_.origin()}};
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
  test::ProcessResult run(const std::vector<std::string>& args, Env more = {}) {
    return test::run_quarlo(args, env(std::move(more)), "", std::chrono::seconds(60));
  }
  // An earlier link with a claimed tunnel, stored as the program would.
  void link_with_tunnel(const std::string& token = "old-token") {
    ASSERT_TRUE(run({"cloud", "link", "https://anything.test", token}).status == 0);
    ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tunnel-secret"));
    ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "h.example"));
  }
  std::optional<std::string> stored_token() const {
    auto link = load_cloud_link();
    return link ? std::optional(link->token) : std::nullopt;
  }
  bool tunnel_gone() const {
    return !read_secret(kTunnelTokenSecret) && !read_secret(kTunnelHostnameSecret);
  }

  test::TempHome home_;
  test::FakeCloud cloud_;
};

TEST_F(CloudCommands, LoginShowsTheCodePollsAndLinks) {
  link_with_tunnel();
  cloud_.script("POST", std::string(kStart), {{.body = started_body(0, 900)}});
  cloud_.script("POST", std::string(kPoll), {kPending, kPending, kApproved});
  auto r = run({"cloud", "login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "This computer is linked to " + cloud_.origin() +
                       " now; approving replaces that link.\n" + code_lines(15) + "Linked to " +
                       cloud_.origin() + ".\n");
  EXPECT_EQ(r.err, "");

  auto starts = cloud_.requests("POST", kStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, nlohmann::json({{"label", host_label()}}).dump());
  EXPECT_FALSE(starts[0].header("x-machine-hash"));
  auto polls = cloud_.requests("POST", kPoll);
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.body, R"({"deviceCode":"dc-1"})");
    EXPECT_EQ(p.header("content-type"), "application/json");
    auto hash = p.header("x-machine-hash");
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 64u);
    EXPECT_TRUE(is_lower_hex(*hash)) << *hash;
  }
  EXPECT_EQ(stored_token(), "new-link-token");
  EXPECT_TRUE(tunnel_gone());
  EXPECT_EQ(run({"cloud", "status"}).out, "linked to " + cloud_.origin() + "\n");
}

TEST_F(CloudCommands, LoginSendsTheGivenLabelAndOnlyEverTalksToTheBuiltInCloud) {
  cloud_.script("POST", std::string(kStart), {{.status = 500, .body = ""}});
  struct Case {
    std::vector<std::string> args;
    std::string note;  // the first lines of standard output
    std::string label;
  };
  const std::string note = "note: this build links only to " + cloud_.origin() + "\n";
  const std::vector<Case> cases = {
      {{"--label", " Box "}, "", " Box "},
      {{"--label", "   "}, "", host_label()},
      {{"https://elsewhere.test"}, note, host_label()},
      {{"--url", " https://elsewhere.test/ "}, note, host_label()},
      {{cloud_.origin() + "//"}, "", host_label()},
      {{"--url", cloud_.origin()}, "", host_label()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const std::size_t before = cloud_.requests().size();
    std::vector<std::string> args{"cloud", "login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.note);
    EXPECT_EQ(r.err, "Couldn't reach the cloud: the cloud answered 500 Internal Server Error\n");
    auto seen = cloud_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, kStart);
    EXPECT_EQ(seen.back().body, nlohmann::json({{"label", c.label}}).dump());
  }
  EXPECT_FALSE(stored_token());
}

TEST_F(CloudCommands, LoginEndingsStoreNothing) {
  link_with_tunnel();
  struct Case {
    std::string name;
    FakeCloudAnswer start;
    std::vector<FakeCloudAnswer> polls;
    std::string out_tail;
    std::string err;
  };
  const std::string again = "Run `quarlo cloud login` again for a new one.\n";
  const std::vector<Case> cases = {
      {"expired", {.body = started_body(0, 2)}, {kPending}, code_lines(1),
       "The code expired before it was approved.\n" + again},
      {"denied", {.body = started_body(0, 900)},
       {kPending, {.status = 400, .body = R"({"error":"access_denied"})"}}, code_lines(15),
       "The request was denied on the website. Nothing was linked.\n"},
      {"unusable", {.body = started_body(0, 900)},
       {{.status = 400, .body = R"({"error":"invalid_grant"})"}}, code_lines(15),
       "That code can't be used any more.\n" + again},
      {"429", {.status = 429, .body = ""}, {}, "",
       "Couldn't reach the cloud: too many attempts — wait a few minutes\n"},
      {"500", {.status = 500, .body = "oops"}, {}, "",
       "Couldn't reach the cloud: the cloud answered 500 Internal Server Error\n"},
      {"unreadable", {.body = "{}"}, {}, "",
       "Couldn't reach the cloud: the cloud sent an answer this version can't read\n"},
      {"503 then expired", {.body = started_body(0, 3)},
       {{.status = 503, .body = "<html>down</html>", .content_type = "text/html"}}, code_lines(1),
       "Can't reach the cloud right now (the cloud answered 503 Service Unavailable); still "
       "trying.\nThe code expired before it was approved.\n" + again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script("POST", std::string(kStart), {c.start});
    if (!c.polls.empty()) cloud_.script("POST", std::string(kPoll), c.polls);
    auto r = run({"cloud", "login"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(c.out_tail)) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(stored_token(), "old-token");
    EXPECT_FALSE(tunnel_gone());
  }

  auto nobody = run({"cloud", "login"}, {{"QUARLO_TEST_CLOUD_ORIGIN",
                                          "http://127.0.0.1:" +
                                              std::to_string(test::free_loopback_port())}});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, "Couldn't reach the cloud: no connection\n");
  EXPECT_EQ(stored_token(), "old-token");
}

// Waits out the 15-second limit of a sign-in request.
class CloudLoginSlow : public CloudCommands {};

TEST_F(CloudLoginSlow, StartNeverAnsweredGivesUpAtItsTimeLimit) {
  cloud_.script("POST", std::string(kStart), {{.hold = true}});
  auto r = run({"cloud", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Couldn't reach the cloud: it took too long to answer\n");
  EXPECT_FALSE(stored_token());
}

TEST_F(CloudCommands, InterruptedLoginKeepsTheEarlierLink) {
  link_with_tunnel();
  cloud_.script("POST", std::string(kStart), {{.body = started_body(0, 900)}});
  cloud_.script("POST", std::string(kPoll), {kPending});
  test::ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", cloud_.origin());
  test::ScopedEnv no_token("QUARLO_TOKEN", std::nullopt);
  SpawnOptions spawn;
  spawn.argv = {test::quarlo_bin(), "cloud", "login"};
  spawn.stdout_fd = kDevNull;
  spawn.stderr_fd = kDevNull;
  auto child = spawn_process(spawn);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return cloud_.requests("POST", kPoll).size() >= 2; },
                               std::chrono::seconds(20)));
  ::kill(*child, SIGINT);
  EXPECT_EQ(wait_exit_status(*child), 128 + SIGINT);
  EXPECT_EQ(stored_token(), "old-token");
  EXPECT_FALSE(tunnel_gone());
}

TEST_F(CloudCommands, LinkStoresTheTokenAndDropsTheTunnel) {
  link_with_tunnel("first");
  auto r = run({"cloud", "link", "https://x//", "second-token"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Linked to " + cloud_.origin() + ".\n");
  EXPECT_EQ(stored_token(), "second-token");
  EXPECT_TRUE(tunnel_gone());
  EXPECT_TRUE(cloud_.requests().empty());

  auto blank = run({"cloud", "link", "https://x", " "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "quarlo: the token is empty\n");
  EXPECT_EQ(stored_token(), "second-token");
}

TEST_F(CloudCommands, UnlinkForgetsEverythingWhetherOrNotTheCloudAnswers) {
  const std::string signed_out =
      "Signed out: this computer is no longer linked to a cloud account.\n"
      "  Remote access is off; your phone still works on the same network.\n";
  const std::string released = "  The cloud has released this computer.\n";
  const std::string unreachable =
      "  The cloud could not be reached, so your account may still list this computer;\n"
      "  remove it on the website if it does.\n";
  struct Case {
    std::string name;
    std::optional<FakeCloudAnswer> answer;  // nothing: the cloud is down
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"204", FakeCloudAnswer{.status = 204, .body = ""}, released},
      {"500", FakeCloudAnswer{.status = 500, .body = ""}, unreachable},
      {"down", std::nullopt, unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_with_tunnel("tok-" + c.name);
    mark_needs_relink("push", std::nullopt);
    note_version_too_old("test");
    Env more;
    if (c.answer)
      cloud_.script("DELETE", std::string(kSelf), {*c.answer});
    else
      more["QUARLO_TEST_CLOUD_ORIGIN"] =
          "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    const std::size_t before = cloud_.requests("DELETE", kSelf).size();
    auto r = run({"cloud", "unlink"}, more);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, signed_out + c.tail);
    if (c.answer) {
      auto seen = cloud_.requests("DELETE", kSelf);
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().header("authorization"), "Bearer tok-" + c.name);
      EXPECT_FALSE(seen.back().header("x-machine-hash"));
      EXPECT_EQ(seen.back().body, "");
    }
    EXPECT_FALSE(stored_token());
    EXPECT_TRUE(tunnel_gone());
    EXPECT_FALSE(load_needs_relink());
    EXPECT_EQ(load_account_notice(), AccountNotice{});
  }

  const std::size_t sent = cloud_.requests().size();
  auto r = run({"cloud", "logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, signed_out + unreachable);
  EXPECT_EQ(cloud_.requests().size(), sent);
}

TEST_F(CloudCommands, StatusShowsTheLinkAndTheDaemonsNotices) {
  auto none = run({"cloud", "status"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "not linked\n  run: quarlo cloud login\n"
            "  (everything self-hosted keeps working without a link)\n");

  link_with_tunnel();
  EXPECT_EQ(run({"cloud", "status"}).out, "linked to " + cloud_.origin() + "\n");

  test::DaemonProcess daemon(home_.path(),
                             {.env = {{"QUARLO_TEST_CLOUD_ORIGIN", cloud_.origin()}}});
  EXPECT_EQ(run({"cloud", "status"}, {{"PORT", std::to_string(daemon.port())}}).out,
            "linked to " + cloud_.origin() + "\n");
  mark_needs_relink("push", std::nullopt);
  EXPECT_EQ(run({"cloud", "status"}, {{"PORT", std::to_string(daemon.port())}}).out,
            "linked to " + cloud_.origin() +
                "\n\n  Sign in again: the cloud no longer recognises this computer — run "
                "`quarlo cloud login`.\n");
}

TEST(CloudStatusNotices, SetMembersGiveNoticesInOrder) {
  using nlohmann::json;
  struct Case {
    json reply;
    bool newer;
    std::vector<std::string> titles;
    std::string lines;
  };
  const std::string update =
      "  Update required: this version is too old for the cloud — run `quarlo update`.\n";
  const std::string relink =
      "  Sign in again: the cloud no longer recognises this computer — run `quarlo cloud "
      "login`.\n";
  const std::string suspended =
      "  Account suspended: the cloud has suspended this computer's account — see the website.\n";
  const json since = {{"since", "2026-01-01T00:00:00Z"}, {"via", "push"}};
  const std::vector<Case> cases = {
      {json::object(), false, {}, ""},
      {{{"needsUpdate", nullptr}, {"needsRelink", false}, {"accountSuspended", nullptr}},
       false, {}, ""},
      {{{"needsUpdate", since}}, false, {"Update required"}, update},
      {{{"needsRelink", true}}, false, {"Sign in again"}, relink},
      {{{"needsRelink", since}, {"needsUpdate", since}, {"accountSuspended", since}}, false,
       {"Update required", "Sign in again"}, update + relink + suspended},
      {{{"needsRelink", since}}, true, {"Update required", "Sign in again"}, relink},
      {json::array(), false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    std::vector<std::string> titles;
    for (const auto& n : cloud_status_notices(c.reply, c.newer)) titles.push_back(n.title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(cloud_status_notice_lines(c.reply), c.lines);
  }
  auto newer = cloud_status_notices(json{{"needsUpdate", since}}, true);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].command, "quarlo update");
  EXPECT_NE(newer[0].text.find("newer version"), std::string::npos);
}

}  // namespace
}  // namespace quarlo::cli
