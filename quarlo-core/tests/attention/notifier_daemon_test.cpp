// The notifier inside a real daemon: an agent nobody views shows a menu
// (the session watcher feeds the store), and the prompt reaches the admin
// attention list, the session list, a phone's session socket, a webhook
// receiver, the push log and, once linked, the fake cloud; the agent's end
// is announced as an exit. Then the keep-awake state a busy agent gives on a
// machine where logind cannot be asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "attention/push_tokens.h"
#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "lib/json_record.h"
#include "support/phone_daemon.h"
#include "support/recording_http_server.h"
#include "support/test_support.h"
#include "support/ws_watch.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

const test::PairedPhone kPhone{"phone-1", 41, {}};

// The menu an agent shows before it runs a command, then a wait for one
// line from the named pipe `go`, then the end.
std::string menu_agent(const std::string& go) {
  return "printf 'Bash command\\n  make test\\nDo you want to proceed?\\n\\342\\235\\257 1. Yes\\n  2. No\\n'\n"
         "read line < '" + go + "'\n";
}
// Work without a question that never stops: its output counts from
// whenever the session watcher attaches, and it never goes quiet.
std::string busy_agent() {
  return "while :; do printf 'fake agent output line, fifty bytes long, ok.......\\n'; sleep 0.2; done\n";
}

class NotifierDaemon : public testing::Test {
 protected:
  NotifierDaemon() : phones_({kPhone}) {
    go_ = dir_.file("go");
    EXPECT_EQ(::mkfifo(go_.c_str(), 0600), 0);
  }
  ~NotifierDaemon() override { let_agent_end(); }

  void launch(std::map<std::string, std::optional<std::string>> env) {
    env.emplace("SHELL", "/bin/sh");
    env.emplace("QUARLO_HOST_LABEL", "testbox");
    phones_.start(test::DaemonProcess::Options{.env = std::move(env)});
  }
  void start(const std::string& script, std::map<std::string, std::optional<std::string>> env) {
    launch(std::move(env));
    start_agent(script);
  }
  void start_agent(const std::string& script) {
    test::put_file(dir_.file("fake.sh"), script);
    test::put_file(phones_.data_file("agents.json"),
                   R"([{"id":"fake","label":"Fake","command":"sh )" + dir_.file("fake.sh") + R"("}])");
    auto r = phones_.admin("POST", "/admin/sessions",
                           json::Json{{"id", "s1"}, {"cwd", phones_.home()}, {"agent", "fake"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // Opening the pipe for writing lets the agent's read go on; it then ends.
  void let_agent_end() {
    if (ended_) return;
    ended_ = true;
    const int fd = ::open(go_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;  // the agent never got to its read
    (void)::write(fd, "\n", 1);
    ::close(fd);
  }
  // The listed attention entries once the list has one.
  json::Json wait_attention() {
    json::Json list;
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto r = phones_.admin("GET", "/admin/attention");
          if (r.status != 200) return false;
          list = json::Json::parse(r.body)["attention"];
          return !list.empty() && list[0].contains("promptId");
        },
        20s))
        << list.dump();
    return list;
  }
  std::vector<json::Json> push_log() {
    std::vector<json::Json> out;
    std::ifstream in(phones_.data_file("push-log.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::Json::parse(line));
    return out;
  }
  bool push_logged(const std::string& kind, const std::string& outcome) {
    for (const auto& l : push_log())
      if (l["kind"] == kind && l["outcome"] == outcome && l["session"] == "s1") return true;
    return false;
  }
  static json::Json body_of(const test::RecordedRequest& r) { return json::Json::parse(r.body); }

  test::TempDir dir_;
  test::PhoneDaemon phones_;
  std::string go_;
  bool ended_ = false;
};

TEST_F(NotifierDaemon, AMenuNobodyViewsIsNotifiedEverywhereAndItsEndToo) {
  test::RecordingHttpServer receiver({200});
  launch({{"QUARLO_WEBHOOK_URL", receiver.base_url() + "/hook"}, {"QUARLO_WEBHOOK_FORMAT", "json"}});
  // Signed in before the agent starts, so it cannot miss the message.
  test::WsWatch ws(phones_.daemon().port(), kPhone.id, kPhone.seed, dir_.file("ws-lines"));
  ASSERT_TRUE(ws.ok());
  start_agent(menu_agent(go_));

  const json::Json list = wait_attention();
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0].value("promptId", "");
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  EXPECT_EQ(list[0], (json::Json{{"body", "Do you want to proceed?"},
                                 {"kind", "needs_input"},
                                 {"promptId", id},
                                 {"promptKind", "menu_yes"},
                                 {"sessionId", "s1"},
                                 {"title", "s1 needs you"}}));

  // The webhook, as JSON, with the same promptId.
  ASSERT_TRUE(receiver.wait_for_requests(1, 20s));
  auto hook = body_of(receiver.requests()[0]);
  EXPECT_EQ(hook["kind"], "needs_input");
  EXPECT_EQ(hook["promptId"], id);
  EXPECT_EQ(hook["host"], "testbox");
  EXPECT_EQ(hook["title"], "s1 needs you");

  // Push: not linked, said on standard error and in the log.
  EXPECT_TRUE(phones_.daemon().wait_err(
      "push: skipped needs_input for s1: this computer is not linked to an account"));
  EXPECT_TRUE(test::wait_until([&] { return push_logged("needs_input", "not_linked"); }));

  // The session list shows the wait.
  auto sessions = phones_.phone(kPhone, "GET", "/sessions");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_NE(sessions.body.find(R"("state":"waiting")"), std::string::npos) << sessions.body;
  EXPECT_NE(sessions.body.find(R"("promptId":")" + id + "\""), std::string::npos) << sessions.body;

  // The phone's socket heard of it.
  EXPECT_TRUE(ws.wait_for(R"("type":"attention")"));
  bool waiting = false;
  for (const auto& line : ws.lines()) {
    if (line.find(R"("type":"attention")") == std::string::npos) continue;
    auto m = json::Json::parse(line);
    waiting = waiting || (m["id"] == "s1" && m["attention"]["state"] == "waiting");
  }
  EXPECT_TRUE(waiting);

  // The agent's program ends: an exit everywhere.
  let_agent_end();
  ASSERT_TRUE(receiver.wait_for_requests(2, 20s));
  auto exit = body_of(receiver.requests()[1]);
  EXPECT_EQ(exit["kind"], "exit");
  EXPECT_EQ(exit["title"], "s1 exited");
  EXPECT_EQ(exit["body"], "session ended");
  EXPECT_FALSE(exit.contains("promptId"));
  EXPECT_TRUE(test::wait_until([&] { return push_logged("exited", "not_linked"); }));
}

TEST_F(NotifierDaemon, ALinkedComputerPushesTheMenuToThePhonesToken) {
  test::RecordingHttpServer cloud({200});
  {
    test::ScopedEnv home("HOME", phones_.home());
    auto linked = write_secret(kCloudLinkSecret, R"({"url":"https://stored.invalid","token":"link-token"})");
    ASSERT_TRUE(linked) << linked.error();
    ASSERT_TRUE(register_push_token("phone-token-0123456789abcdef", "ios", kPhone.id));
  }
  start(menu_agent(go_), {{"QUARLO_TEST_CLOUD_ORIGIN", cloud.base_url()}});
  const json::Json list = wait_attention();
  ASSERT_EQ(list.size(), 1u);

  ASSERT_TRUE(cloud.wait_for_requests(1, 20s));
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/attention");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer link-token");
  auto body = body_of(reqs[0]);
  EXPECT_EQ(body["deviceTokens"], json::Json::array({"phone-token-0123456789abcdef"}));
  EXPECT_EQ(body["kind"], "needs_input");
  EXPECT_EQ(body["promptId"], list[0]["promptId"]);
  EXPECT_EQ(body["hostLabel"], "testbox");
  EXPECT_EQ(body["sessionId"], "s1");
}

// A folder of links to every program the system has but `systemd-inhibit`.
std::string path_without_inhibit(const test::TempDir& dir) {
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
    if (e.path().filename() == "systemd-inhibit") continue;
    std::error_code ec;
    std::filesystem::create_symlink(e.path(), bin + "/" + e.path().filename().string(), ec);
  }
  return bin + ":/usr/sbin";
}

class KeepAwakeDaemon : public NotifierDaemon {
 protected:
  // The keep-awake status once it shows `state`.
  json::Json wait_status(const std::string& state, std::uint32_t busy) {
    json::Json status;
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto r = phones_.phone(kPhone, "GET", "/keep-awake");
          if (r.status != 200) return false;
          auto all = json::Json::parse(r.body);
          status = all.contains("status") ? all["status"] : all;
          return status["state"] == state && status["busy"] == busy;
        },
        20s))
        << status.dump();
    return status;
  }
};

TEST_F(KeepAwakeDaemon, WithoutSystemdInhibitABusyAgentFindsNoBackend) {
  start(busy_agent(), {{"PATH", path_without_inhibit(dir_)}, {"QUARLO_KEEP_AWAKE", "on"}});
  auto status = wait_status("unavailable", 1);
  EXPECT_EQ(status["reason"], "no-backend");
}

TEST_F(KeepAwakeDaemon, WithSystemdInhibitButNoLogindTheAssertionIsDenied) {
  if (::access("/usr/bin/systemd-inhibit", X_OK) != 0) GTEST_SKIP() << "no systemd-inhibit here";
  if (std::filesystem::exists("/run/dbus/system_bus_socket")) GTEST_SKIP() << "logind may answer here";
  start(busy_agent(), {{"QUARLO_KEEP_AWAKE", "on"}});
  auto status = wait_status("unavailable", 1);
  EXPECT_EQ(status["reason"], "denied");
}

TEST_F(KeepAwakeDaemon, SetToOffItStaysOff) {
  start(busy_agent(), {{"QUARLO_KEEP_AWAKE", "off"}});
  auto status = wait_status("off", 1);
  EXPECT_FALSE(status.contains("reason"));
}

// Nothing is due and keep-awake is idle, so the notifier sleeps; a setting
// changed through the settings route wakes it at once.
TEST_F(KeepAwakeDaemon, AChangedSettingAppliesWithoutWaitingForADueTime) {
  launch({{"PATH", path_without_inhibit(dir_)}});
  wait_status("idle", 0);
  auto r = phones_.admin("PUT", "/admin/config", R"({"keepAwake":"on","keepAwakeMode":"always"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto status = wait_status("unavailable", 0);
  EXPECT_EQ(status["reason"], "no-backend");
}

}  // namespace
}  // namespace quarlo
