// GET /sessions/:id/prompt and POST /session/reply against a real daemon:
// an agent nobody views shows a menu and reads one key; phones read the
// menu's detail and answer it once; the refusals; the reply's audit entry.
#include "session_backend/prompt_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "attention/notifier.h"
#include "support/device_key.h"
#include "support/phone_daemon.h"
#include "support/session_hosts.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

const test::PairedPhone kPhone{"phone-1", 51, {}};
const test::PairedPhone kViewer{"viewer", 52, [](DevicePermissions& p) { p.role = Role::kView; }};
const test::PairedPhone kElsewhere{"elsewhere", 53, [](DevicePermissions& p) {
                                     p.allowedSessions = std::vector<std::string>{"other"};
                                   }};

// The menu, then one key read raw and written to `chosen`, then a wait for
// a line.
std::string menu_agent(const std::string& chosen) {
  return "printf 'Bash command\\n  make test\\nDo you want to proceed?\\n\\342\\235\\257 1. Yes\\n  2. No\\n'\n"
         "stty -icanon -echo min 1\n"
         "c=$(dd bs=1 count=1 2>/dev/null)\n"
         "printf '%s' \"$c\" > '" + chosen + "'\n"
         "stty icanon echo\n"
         "read line\n";
}

TEST(IsPromptId, SixteenLowercaseHexDigits) {
  EXPECT_TRUE(is_prompt_id("0123456789abcdef"));
  for (const char* bad : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF",
                          "0123456789abcdeg", "", "0123456789abcde "})
    EXPECT_FALSE(is_prompt_id(bad)) << bad;
}

class PromptRoutes : public testing::Test {
 protected:
  PromptRoutes() : phones_({kPhone, kViewer, kElsewhere}) {}

  void SetUp() override {
    test::put_file(dir_.file("fake.sh"), menu_agent(dir_.file("chosen")));
    test::put_file(phones_.data_file("agents.json"),
                   R"([{"id":"fake","label":"Fake","command":"sh )" + dir_.file("fake.sh") + R"("}])");
    phones_.start(test::DaemonProcess::Options{.env = {{"SHELL", "/bin/sh"}}});
  }
  void start_agent(const std::string& id) {
    auto r = phones_.admin("POST", "/admin/sessions",
                           json::Json{{"id", id}, {"cwd", phones_.home()}, {"agent", "fake"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // The promptId the notifier gave the menu.
  std::string notified() {
    std::string id, last;
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto r = phones_.admin("GET", "/admin/attention");
          last = r.body;
          auto list = json::Json::parse(r.body)["attention"];
          if (list.empty() || !list[0].contains("promptId")) return false;
          id = list[0]["promptId"];
          return true;
        },
        20s))
        << last << "\n" << phones_.daemon().err();
    return id;
  }
  test::HttpReply post(const test::PairedPhone& phone, const std::string& body,
                       std::string content_type = "application/json") {
    test::HttpCall c{.method = "POST", .target = "/session/reply", .body = body};
    c.headers = test::DeviceKey(phone.seed).signed_headers(phone.id, "POST", "/session/reply",
                                                           test::now_ms_text(), test::next_nonce());
    c.headers.emplace_back("Content-Type", std::move(content_type));
    return test::http_call(phones_.daemon().port(), c);
  }
  test::HttpReply reply(const std::string& keys, std::optional<std::string> prompt_id,
                        const test::PairedPhone& phone = kPhone) {
    json::Json body{{"session", "s1"}, {"keys", keys}};
    if (prompt_id) body["promptId"] = *prompt_id;
    return post(phone, body.dump());
  }
  // What the agent read, once it has read it.
  std::string chosen() {
    std::string got;
    EXPECT_TRUE(test::wait_until([&] {
      got = test::file_text(dir_.file("chosen"));
      return got != "(missing)" && !got.empty();
    }, 20s));
    return got;
  }

  test::TempDir dir_;
  test::PhoneDaemon phones_;
};

TEST_F(PromptRoutes, TheMenuIsReadAndAnsweredOnce) {
  // No prompt yet in a plain shell: 204.
  ASSERT_EQ(phones_.start_session("sh1").status, 201);
  auto none = phones_.phone(kPhone, "GET", "/sessions/sh1/prompt");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");

  start_agent("s1");
  const std::string id = notified();
  ASSERT_TRUE(is_prompt_id(id)) << id;
  auto detail = phones_.phone(kPhone, "GET", "/sessions/s1/prompt");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.body, R"({"promptId":")" + id +
                             R"(","kind":"menu_yes","question":"Do you want to proceed?","options":[{"key":"1","label":"Yes","role":"allow"},{"key":"2","label":"No","role":"deny"}]})");
  // Reading is no answer: the view role may, and the id stays.
  EXPECT_EQ(phones_.phone(kViewer, "GET", "/sessions/s1/prompt").status, 200);

  auto ok = reply("1", id);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true})");
  auto again = reply("1", id);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"code":"prompt_changed","error":"question changed"})");

  // The agent read the key; the menu has gone, so no detail.
  EXPECT_EQ(chosen(), "1");
  EXPECT_TRUE(test::wait_until([&] {
    return phones_.phone(kPhone, "GET", "/sessions/s1/prompt").status == 204;
  }, 20s));
  auto entries = phones_.audit_entries(AuditKind::kReply);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, kPhone.id);
  EXPECT_EQ(entries[0].session, "s1");
  EXPECT_EQ(entries[0].detail, (json::Json{{"keys", "1"}}));
}

TEST_F(PromptRoutes, RefusalsOfTheDetail) {
  start_agent("s1");
  (void)notified();
  auto long_id = phones_.phone(kPhone, "GET", "/sessions/" + std::string(65, 'a') + "/prompt");
  EXPECT_EQ(long_id.status, 404);
  EXPECT_EQ(long_id.body, R"({"error":"not found"})");
  auto elsewhere = phones_.phone(kElsewhere, "GET", "/sessions/s1/prompt");
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, R"({"error":"role: session not permitted"})");
  // A session without a host has no pin: nothing waits there.
  auto missing = phones_.phone(kPhone, "GET", "/sessions/nope/prompt");
  EXPECT_EQ(missing.status, 204);
  test::HttpCall bare{.method = "GET", .target = "/sessions/s1/prompt"};
  EXPECT_EQ(test::http_call(phones_.daemon().port(), bare).status, 401);
}

TEST_F(PromptRoutes, RefusalsOfTheReply) {
  start_agent("s1");
  const std::string id = notified();
  const struct {
    const char* name;
    test::HttpReply got;
    int status;
    std::string body;
  } cases[] = {
      {"15 characters", reply("1", id.substr(1)), 400, R"({"error":"invalid promptId"})"},
      {"17 characters", reply("1", id + "0"), 400, R"({"error":"invalid promptId"})"},
      {"upper case", reply("1", "0123456789ABCDEF"), 400, R"({"error":"invalid promptId"})"},
      {"view role", reply("1", id, kViewer), 403, R"({"error":"role: view-only device"})"},
      {"view role, a session it cannot see",
       post(kViewer, R"({"session":"nope","keys":"1"})"), 403, R"({"error":"role: view-only device"})"},
      {"a session it may not open", reply("1", id, kElsewhere), 403,
       R"({"error":"role: session not permitted"})"},
      {"empty keys", reply("", id), 400, R"({"error":"session and keys required"})"},
      {"65 bytes", reply(std::string(65, 'x'), std::nullopt), 400, R"({"error":"keys too long"})"},
      {"no keys", post(kPhone, R"({"session":"s1"})"), 422, ""},
      {"keys not text", post(kPhone, R"({"session":"s1","keys":1})"), 422, ""},
      {"not JSON", post(kPhone, "{"), 400, ""},
      {"not a JSON type", post(kPhone, R"({"session":"s1","keys":"1"})", "text/plain"), 415, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.status, c.status) << c.got.body;
    if (!c.body.empty()) {
      EXPECT_EQ(c.got.body, c.body);
    }
  }
  test::HttpCall bare{.method = "POST", .target = "/session/reply",
                      .body = std::string(R"({"session":"s1","keys":"1"})")};
  bare.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(test::http_call(phones_.daemon().port(), bare).status, 401);
  // None of them typed anything: the prompt is still there, with its id.
  EXPECT_EQ(phones_.phone(kPhone, "GET", "/sessions/s1/prompt").status, 200);
  EXPECT_TRUE(phones_.audit_entries(AuditKind::kReply).empty());
}

TEST_F(PromptRoutes, AReplyWithoutPromptIdIsTypedAtOnceAndSixtyFourBytesPass) {
  start_agent("s1");
  (void)notified();
  // 64 bytes, one character of them two bytes long: no prompt check.
  const std::string keys = "2" + std::string(61, 'x') + "\u00e9";
  ASSERT_EQ(keys.size(), 64u);
  auto ok = post(kPhone, json::Json{{"session", "s1"}, {"keys", keys}, {"promptId", nullptr}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(chosen(), "2");  // the first byte of the reply
  EXPECT_TRUE(test::wait_until([&] {
    return phones_.phone(kPhone, "GET", "/sessions/s1/prompt").status == 204;
  }, 20s));
  auto entries = phones_.audit_entries(AuditKind::kReply);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].detail, (json::Json{{"bytes", 64}}));
}

// A session whose host is gone, or that never was, is not found.
TEST_F(PromptRoutes, AnEndedSessionCannotBeAnswered) {
  start_agent("s1");
  (void)notified();
  // The choice, then the line the agent waits for: it ends.
  ASSERT_EQ(reply("1\r", std::nullopt).status, 200);
  test::HttpReply last;
  EXPECT_TRUE(test::wait_until([&] {
    // While the host is going, a delivery can still fail after the check.
    last = reply("1", std::nullopt);
    return last.status != 200 && last.status != 400;
  }, 20s)) << last.status << " " << last.body;
  EXPECT_EQ(last.status, 404);
  EXPECT_EQ(last.body, R"({"error":"not found"})");
  auto never = post(kPhone, R"({"session":"never","keys":"1"})");
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.body, R"({"error":"not found"})");
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

// With a viewer's hub open the reply goes through it: the viewer sees the
// answer, and a typist on the same hub never splits the reply's bytes.
class ReplyThroughHub : public test::SessionHosts {
 protected:
  ReplyThroughHub()
      : SessionHosts({{"raw", "stty raw -echo\nprintf 'ready\\n'\nexec tee \"$HOME/typed\"\n"}}) {
    state_->auth.devices.lock()->devices[kPhone.id] = test::signing_device(kPhone.id, kPhone.seed);
  }
  HttpResponse reply(const std::string& keys) {
    Request req;
    req.method = "POST";
    req.target = "/session/reply";
    req.peer = PeerAddress::v4({192, 168, 1, 20});
    for (auto& [n, v] : test::DeviceKey(kPhone.seed)
                            .signed_headers(kPhone.id, "POST", "/session/reply", test::now_ms_text(),
                                            test::next_nonce()))
      req.headers.add(n, v);
    req.headers.add("content-type", "application/json");
    req.body = json::Json{{"session", "s1"}, {"keys", keys}}.dump();
    return router_->handle(req);
  }
  static bool shows(SessionHub& hub, std::string_view text) {
    std::lock_guard lock(hub.backlog->mu);
    return backlog_to_vec(*hub.backlog).find(text) != std::string::npos;
  }
};

TEST_F(ReplyThroughHub, TheViewerSeesTheAnswerAndTypingNeverSplitsIt) {
  start("s1", "raw");
  auto hub = view("s1");
  ASSERT_TRUE(hub);
  ASSERT_TRUE(test::wait_until([&] { return shows(*hub, "ready"); }, 20s));
  auto first = reply("answer-one");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_TRUE(test::wait_until([&] { return shows(*hub, "answer-one"); }, 20s));

  const std::string keys(64, 'R');
  std::atomic<bool> typing{true};
  std::thread typist([&] {
    while (typing) ASSERT_TRUE(hub_write_input(*hub, "."));
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reply(keys).status, 200u);
  typing = false;
  typist.join();
  std::string typed;
  ASSERT_TRUE(test::wait_until([&] {
    typed = test::file_text(home_.path() + "/typed");
    std::size_t n = 0;
    for (std::size_t at = typed.find(keys); at != std::string::npos; at = typed.find(keys, at + 64)) ++n;
    return n == 5;
  }, 20s)) << typed;
  // Every R belongs to one of the five whole replies.
  EXPECT_EQ(std::count(typed.begin(), typed.end(), 'R'), 5 * 64);
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

// An agent that shows its menu again after each answer, with work between;
// each round's command differs, so each menu is a new prompt.
constexpr const char* kMenuLoop =
    "n=0\n"
    "while :; do\n"
    "  n=$((n+1))\n"
    "  printf 'Bash command\\n  make test-%d\\nDo you want to proceed?\\n\\342\\235\\257 1. Yes\\n  2. No\\n' $n\n"
    "  read line\n"
    "  i=0; while [ $i -lt 12 ]; do printf 'working on step %02d of the job, fifty bytes..\\n' $i;"
    " i=$((i+1)); done\n"
    "done\n";

class RacingReplies : public test::SessionHosts {
 protected:
  RacingReplies() : SessionHosts({{"menu", kMenuLoop}}, true) {
    state_->auth.devices.lock()->devices[kPhone.id] = test::signing_device(kPhone.id, kPhone.seed);
  }
  unsigned reply(const std::string& prompt_id) {
    Request req;
    req.method = "POST";
    req.target = "/session/reply";
    req.peer = PeerAddress::v4({192, 168, 1, 21});
    for (auto& [n, v] : test::DeviceKey(kPhone.seed)
                            .signed_headers(kPhone.id, "POST", "/session/reply", std::to_string(time_.wall_ms()),
                                            test::next_nonce()))
      req.headers.add(n, v);
    req.headers.add("content-type", "application/json");
    req.body = json::Json{{"session", "s1"}, {"keys", "1\r"}, {"promptId", prompt_id}}.dump();
    return router_->handle(req).status;
  }
  static std::size_t count(SessionHub& hub, std::string_view text) {
    std::lock_guard lock(hub.backlog->mu);
    const std::string all = backlog_to_vec(*hub.backlog);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(RacingReplies, OneOfTwoRepliesNamingThePromptIsTyped) {
  start("s1", "menu");
  auto hub = view("s1");
  ASSERT_TRUE(hub);
  for (std::size_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    // The menu shown for this round (after the work of the last one).
    ASSERT_TRUE(test::wait_until([&] { return count(*hub, "Do you want to proceed?") >= round; }, 20s));
    ASSERT_TRUE(test::wait_until([&] {
      return round == 1 || count(*hub, "working on step 11") >= round - 1;
    }, 20s));
    // Passes until one notifies this round's menu (its lines may still be
    // arriving at the first).
    std::string id;
    ASSERT_TRUE(test::wait_until([&] {
      time_.advance(2s);
      for (const auto& e : evaluate_attention(*state_))
        if (e.prompt_id) id = *e.prompt_id;
      return !id.empty();
    }, 20s));
    ASSERT_TRUE(is_prompt_id(id)) << id;
    unsigned got[2] = {0, 0};
    std::thread a([&] { got[0] = reply(id); });
    std::thread b([&] { got[1] = reply(id); });
    a.join();
    b.join();
    EXPECT_EQ(std::min(got[0], got[1]), 200u);
    EXPECT_EQ(std::max(got[0], got[1]), 409u);
  }
  // Twenty answers typed, not forty: the agent did twenty rounds of work.
  ASSERT_TRUE(test::wait_until([&] { return count(*hub, "working on step 11") >= 20; }, 20s));
  EXPECT_EQ(count(*hub, "Do you want to proceed?"), 21u);
}

}  // namespace
}  // namespace quarlo
