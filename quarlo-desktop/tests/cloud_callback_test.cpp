// The sign-in's loopback listener, driven by raw socket clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <thread>
#include <vector>

#include "cloud_fakes.h"
#include "lib/tcp_listen.h"
#include "quarlo-desktop/src/lib/cloud/callback_listener.h"
#include "support/http_client.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;
using test::raw_exchange;

const std::string kState = "S0123456789abcdefghijklmnopqrstu";  // 32 characters, as a real one

using WaitResult = Result<BrowserCallback, CloudCallError>;

// One wait on a fresh listener, on a thread of its own; the future's end
// joins it (the shortened deadline bounds that).
class Wait {
 public:
  explicit Wait(CallbackTimings t = quick()) {
    auto listener = listen_tcp(std::array<std::uint8_t, 4>{127, 0, 0, 1}, 0);
    if (!listener) throw std::runtime_error(listener.error());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
    result_ = std::async(std::launch::async, [l = std::make_shared<UniqueFd>(std::move(*listener)), t] {
      return std::optional<WaitResult>(wait_for_callback(std::move(*l), kState, t));
    });
  }
  static CallbackTimings quick() { return {.deadline = 30s, .read = 10s, .send = 2s}; }
  std::uint16_t port() const { return port_; }
  bool ended() { return result_.wait_for(0s) == std::future_status::ready; }
  WaitResult get() { return std::move(*result_.get()); }

 private:
  std::uint16_t port_ = 0;
  std::future<std::optional<WaitResult>> result_;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The right callback ends the wait; the page comes from answer_browser.
void finish_with(Wait& wait, const std::string& query, const std::string& want_code) {
  auto browser = std::async(std::launch::async, [&] { return raw_exchange(wait.port(), get("/callback?" + query)); });
  auto got = wait.get();
  ASSERT_TRUE(got) << got.error().detail.value_or("");
  EXPECT_EQ(got->code, want_code) << query;
  // Nothing is written before the answer.
  EXPECT_EQ(browser.wait_for(200ms), std::future_status::timeout);
  answer_browser(std::move(got->connection), true);
  EXPECT_EQ(browser.get(), test::expected_page_answer(true));
}

TEST(CloudCallback, OtherRequestsGetTheShort404AndTheWaitGoesOn) {
  Wait wait;
  EXPECT_EQ(kCallbackNotFound.size(), 64u);
  for (const std::string& request : {get("/"), get("/favicon.ico"),
                                    "POST /callback?state=" + kState + "&code=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}) {
    EXPECT_EQ(raw_exchange(wait.port(), request), kCallbackNotFound) << request;
  }
  EXPECT_FALSE(wait.ended());
  finish_with(wait, "state=" + kState + "&code=done", "done");
}

TEST(CloudCallback, AWrongOrMissingStateGetsTheFailurePageAndTheWaitGoesOn) {
  Wait wait;
  EXPECT_EQ(raw_exchange(wait.port(), get("/callback?code=x")), test::expected_page_answer(false));
  EXPECT_EQ(raw_exchange(wait.port(), get("/callback?state=" + kState.substr(1) + "X&code=x")), test::expected_page_answer(false));
  EXPECT_EQ(raw_exchange(wait.port(), get("/callback")), test::expected_page_answer(false));
  EXPECT_FALSE(wait.ended());
  finish_with(wait, "code=later&state=" + kState, "later");
}

TEST(CloudCallback, TheRightStateWithoutACodeEndsTheWaitWithAuth) {
  for (const std::string& query : {"state=" + kState, "state=" + kState + "&code=", "code=&state=" + kState}) {
    Wait wait;
    EXPECT_EQ(raw_exchange(wait.port(), get("/callback?" + query)), test::expected_page_answer(false)) << query;
    auto got = wait.get();
    ASSERT_FALSE(got) << query;
    EXPECT_EQ(got.error(), (CloudCallError{"auth", "Signing in did not complete. Please try again.",
                                           "callback carried no authorization code"}));
  }
}

TEST(CloudCallback, TheCodeIsTakenAsSent) {
  const struct {
    std::string query, code;
  } cases[] = {
      {"code=a&code=b&state=" + kState, "b"},
      {"state=" + kState + "&code=a=b", "a=b"},
      {"code=a%2Fb&state=" + kState, "a%2Fb"},
      {"state=" + kState + "&code=C?x=1", "C?x=1"},
      {"state=" + kState + "&other=1&code=c", "c"},
  };
  for (const auto& c : cases) {
    Wait wait;
    finish_with(wait, c.query, c.code);
  }
}

TEST(CloudCallback, AClientThatSendsNothingGetsThe404WhenTheReadTimeRunsOut) {
  Wait wait({.deadline = 30s, .read = 300ms, .send = 2s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(wait.port(), ""), kCallbackNotFound);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_FALSE(wait.ended());
  finish_with(wait, "state=" + kState + "&code=z", "z");
}

TEST(CloudCallback, ASeventeenthConnectionWhileSixteenSitIdleIsClosedWithoutAByte) {
  Wait wait;
  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < kMaxCallbackHandlers; ++i) idle.push_back(quarlo::test::connect_to("127.0.0.1", wait.port()));
  // The sixteen are accepted first (the backlog keeps their order), and
  // none of them is answered while it stays silent.
  EXPECT_EQ(raw_exchange(wait.port(), get("/callback?state=" + kState + "&code=late")), "");
  EXPECT_FALSE(wait.ended());
  for (auto& fd : idle) ::shutdown(fd.get(), SHUT_WR);  // their handlers answer and end
  for (auto& fd : idle) {
    char buf[128];
    std::string got;
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, kCallbackNotFound);
  }
  finish_with(wait, "state=" + kState + "&code=after", "after");
}

TEST(CloudCallback, NoCallbackBeforeTheDeadlineCancels) {
  Wait wait({.deadline = 300ms, .read = 10s, .send = 2s});
  auto got = wait.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (CloudCallError{"canceled", "Signing in took too long. Please try again.", std::nullopt}));
}

TEST(CloudCallback, PagesCountTheirBytes) {
  const std::string ok = callback_page_body(true);
  EXPECT_EQ(ok.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(ok.find("<h2>You\xE2\x80\x99re signed in</h2>"), std::string::npos);
  EXPECT_NE(callback_page_body(false).find("<h2>Signing in didn\xE2\x80\x99t finish</h2>"), std::string::npos);
}

TEST(CloudCallbackSlow, AClientThatSendsNothingIsReadForThirtySeconds) {
  Wait wait({.deadline = 120s, .read = CallbackTimings{}.read, .send = 2s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(wait.port(), ""), kCallbackNotFound);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 29s);
  finish_with(wait, "state=" + kState + "&code=z", "z");
}

}  // namespace
}  // namespace quarlo::desktop
