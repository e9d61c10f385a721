// cloud_login, cloud_me and cloud_logout against a fake cloud on loopback,
// with a fake `xdg-open` playing the browser and the token in memory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <functional>
#include <future>

#include "cloud_fakes.h"
#include "lib/digest.h"
#include "lib/tcp_listen.h"
#include "quarlo-desktop/src/lib/cloud/cloud_account.h"
#include "support/fake_cloud.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;
using quarlo::test::FakeCloud;
using quarlo::test::FakeCloudAnswer;
using quarlo::test::ScopedEnv;

const std::string kMe = R"({"email":"ada@quarlo.test","name":"Ada"})";

// Everything one sign-in needs; the runtime goes first.
struct Stand {
  test::MemoryStoreGuard guard;
  FakeCloud cloud;
  ScopedEnv origin{"QUARLO_TEST_CLOUD_ORIGIN", cloud.origin()};
  test::FakeBrowser browser;
  DesktopRuntime rt;

  Stand() {
    cloud.script("POST", "/api/native/token", {{.body = R"({"access_token":"t1","expires_in":3600})"}});
    cloud.script("GET", "/api/native/me", {{.body = kMe}});
  }
  test::MemoryTokenStore& store() { return guard.store(); }
};

// An origin where nothing listens.
std::string dead_origin() {
  auto l = listen_tcp(std::array<std::uint8_t, 4>{127, 0, 0, 1}, 0);
  if (!l) throw std::runtime_error(l.error());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(l->get(), reinterpret_cast<sockaddr*>(&local), &len);
  return "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

TEST(CloudLogin, EndToEnd) {
  Stand s;
  auto result = test::run_login(s.rt);
  ASSERT_TRUE(result) << json::dump(cloud_error_json(result.error()));
  EXPECT_EQ(json::dump(*result), kMe);
  EXPECT_EQ(s.store().item(), "t1");

  // The opened URL: exactly the four pairs, in order, form-encoded.
  const auto opened = s.browser.opened();
  ASSERT_EQ(opened.size(), 1u);
  const std::string url = opened[0];
  const auto state = test::query_value(url, "state").value_or("");
  const auto challenge = test::query_value(url, "code_challenge").value_or("");
  const auto redirect = percent_decode(test::query_value(url, "redirect_uri").value_or(""));
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(challenge.size(), 43u);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(redirect.rfind(prefix, 0), 0u) << redirect;
  const std::string port = redirect.substr(prefix.size(), redirect.find('/', prefix.size()) - prefix.size());
  EXPECT_EQ(redirect, prefix + port + "/callback");
  EXPECT_EQ(url, s.cloud.origin() + "/authorize?state=" + state + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port +
                     "%2Fcallback&code_challenge=" + challenge + "&code_challenge_method=S256");

  // The token request, and its verifier against the opened challenge.
  const auto token_requests = s.cloud.requests("POST", "/api/native/token");
  ASSERT_EQ(token_requests.size(), 1u);
  const auto& tr = token_requests[0];
  EXPECT_EQ(tr.header("authorization"), std::nullopt);
  auto body = json::parse_strict(tr.body);
  ASSERT_TRUE(body) << tr.body;
  const std::string verifier = json::json_text_member(*body, "code_verifier").value_or("");
  EXPECT_EQ(tr.body, R"({"code":"c1","code_verifier":")" + verifier +
                         R"j(","label":"Quarlo Desktop (linux)","redirect_uri":")j" + redirect + R"("})");
  EXPECT_EQ(verifier.size(), 64u);
  const auto digest = sha256_digest(verifier);
  EXPECT_EQ(base64url_encode(digest.data(), digest.size()), challenge);

  const auto me_requests = s.cloud.requests("GET", "/api/native/me");
  ASSERT_EQ(me_requests.size(), 1u);
  EXPECT_EQ(me_requests[0].header("authorization"), "Bearer t1");

  // The browser's page, byte for byte; the right single quotation mark counts 3.
  const auto page = s.browser.page(1);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, test::expected_page_answer(true));
  const auto answer = test::split_answer(*page);
  EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(answer.body.find("You\xE2\x80\x99re signed in"), std::string::npos);
  EXPECT_EQ(answer.body.size(), 256u);  // 254 characters, one of them three bytes
}

TEST(CloudLogin, FailureTable) {
  enum class Page { kFailure, kSuccess, kNone };
  const std::string not_json = json::parse_strict("x").error();
  struct Case {
    std::string name;
    std::function<void(Stand&)> setup;
    std::string kind;
    std::optional<std::string> detail;
    Page page;
    std::optional<std::string> store_after;
    CallbackTimings timings = {};
  };
  const Case cases[] = {
      {"token endpoint 400",
       [](Stand& s) { s.cloud.script("POST", "/api/native/token", {{.status = 400, .body = "{}"}}); }, "auth",
       "sign-in failed (HTTP 400)", Page::kFailure, "old"},
      {"access_token not a string",
       [](Stand& s) { s.cloud.script("POST", "/api/native/token", {{.body = R"({"access_token":5})"}}); },
       "internal", "no access_token in response", Page::kFailure, "old"},
      {"token body not JSON", [](Stand& s) { s.cloud.script("POST", "/api/native/token", {{.body = "x"}}); },
       "internal", not_json, Page::kFailure, "old"},
      {"store write fails", [](Stand& s) { s.store().set_write_fails(true); }, "internal",
       "keychain write failed: write refused", Page::kFailure, "old"},
      {"store unavailable", [](Stand& s) { s.store().set_unavailable(true); }, "internal",
       "keychain unavailable: no Secret Service here", Page::kFailure, "old"},
      {"me 401", [](Stand& s) { s.cloud.script("GET", "/api/native/me", {{.status = 401, .body = "{}"}}); }, "auth",
       "session expired \u2014 sign in again", Page::kSuccess, std::nullopt},
      {"me 500", [](Stand& s) { s.cloud.script("GET", "/api/native/me", {{.status = 500, .body = "{}"}}); },
       "network", "HTTP 500", Page::kSuccess, "t1"},
      {"no callback", [](Stand& s) { s.browser.no_browser(); }, "canceled", std::nullopt, Page::kNone, "old",
       CallbackTimings{.deadline = 500ms, .read = 10s, .send = 2s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stand s;
    s.store().set_item("old");
    c.setup(s);
    auto result = test::run_login(s.rt, c.timings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, cloud_standard_message(c.kind));
    EXPECT_EQ(result.error().detail, c.detail);
    if (c.page == Page::kNone) {
      EXPECT_EQ(s.browser.opened().size(), 1u);
      EXPECT_FALSE(s.browser.page(1, 0ms));
    } else {
      EXPECT_EQ(s.browser.page(1), test::expected_page_answer(c.page == Page::kSuccess));
    }
    s.store().set_unavailable(false);
    s.store().set_write_fails(false);
    EXPECT_EQ(s.store().item(), c.store_after);
  }
}

TEST(CloudLogin, FailuresBeforeTheCallback) {
  {
    SCOPED_TRACE("cloud down at the exchange");
    Stand s;
    s.store().set_item("old");
    ScopedEnv down("QUARLO_TEST_CLOUD_ORIGIN", dead_origin());
    auto result = test::run_login(s.rt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, "network");
    EXPECT_EQ(result.error().detail.value_or("").rfind("token exchange: ", 0), 0u) << *result.error().detail;
    EXPECT_EQ(s.browser.page(1), test::expected_page_answer(false));
    EXPECT_EQ(s.store().item(), "old");
  }
  {
    SCOPED_TRACE("xdg-open missing");
    Stand s;
    s.store().set_item("old");
    quarlo::test::TempDir empty;
    ScopedEnv path("PATH", empty.path());
    auto result = test::run_login(s.rt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, "internal");
    EXPECT_EQ(result.error().detail.value_or("").rfind("could not open browser: ", 0), 0u)
        << *result.error().detail;
    EXPECT_TRUE(s.cloud.requests().empty());
    EXPECT_EQ(s.store().item(), "old");
  }
}

TEST(CloudLogin, TwoSignInsAtOnceEachHaveTheirOwnListenerAndTheLaterTokenStays) {
  Stand s;
  s.cloud.script("POST", "/api/native/token",
                 {{.body = R"({"access_token":"first-stored"})"}, {.body = R"({"access_token":"last-stored"})"}});
  s.browser.hold(1);
  auto a = std::async(std::launch::async, [&] { return test::run_login(s.rt); });
  ASSERT_TRUE(quarlo::test::wait_until([&] { return s.browser.opened().size() == 1; }, 60s));
  // B runs whole while A's browser waits.
  auto b = test::run_login(s.rt);
  ASSERT_TRUE(b) << json::dump(cloud_error_json(b.error()));
  EXPECT_EQ(s.store().item(), "first-stored");
  s.browser.release(1);
  auto a_result = a.get();
  ASSERT_TRUE(a_result) << json::dump(cloud_error_json(a_result.error()));
  EXPECT_EQ(s.store().item(), "last-stored");
  const auto opened = s.browser.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(test::query_value(opened[0], "redirect_uri"), test::query_value(opened[1], "redirect_uri"));
  EXPECT_NE(test::query_value(opened[0], "state"), test::query_value(opened[1], "state"));
  EXPECT_EQ(s.browser.page(1), test::expected_page_answer(true));
  EXPECT_EQ(s.browser.page(2), test::expected_page_answer(true));
}

TEST(CloudMeAndLogout, WithNoItemBothReplyNullWithoutARequest) {
  Stand s;
  auto me = test::run_me(s.rt);
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->is_null());
  auto out = test::run_logout(s.rt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_null());
  EXPECT_TRUE(s.cloud.requests().empty());
}

TEST(CloudMeAndLogout, MeRepliesTheAccountOrNullAfterA401) {
  Stand s;
  s.store().set_item("tok");
  auto me = test::run_me(s.rt);
  ASSERT_TRUE(me);
  EXPECT_EQ(json::dump(*me), kMe);
  EXPECT_EQ(s.cloud.requests("GET", "/api/native/me").at(0).header("authorization"), "Bearer tok");

  s.cloud.script("GET", "/api/native/me", {{.status = 500, .body = "{}"}});
  auto failed = test::run_me(s.rt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), cloud_error(kCloudNetwork, "HTTP 500"));
  EXPECT_EQ(s.store().item(), "tok");

  s.cloud.script("GET", "/api/native/me", {{.status = 401, .body = "{}"}});
  auto gone = test::run_me(s.rt);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());
  EXPECT_EQ(s.store().item(), std::nullopt);
  // Signed out now: no further request.
  const auto seen = s.cloud.requests().size();
  auto again = test::run_me(s.rt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
  EXPECT_EQ(s.cloud.requests().size(), seen);
}

TEST(CloudMeAndLogout, AFailedStoreReadRepliesNullAndTheNextCallReadsAgain) {
  Stand s;
  s.store().set_item("tok");
  s.store().set_read_fails(true);
  auto me = test::run_me(s.rt);
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->is_null());
  EXPECT_TRUE(s.cloud.requests().empty());
  s.store().set_read_fails(false);
  auto next = test::run_me(s.rt);
  ASSERT_TRUE(next);
  EXPECT_EQ(json::dump(*next), kMe);
  EXPECT_EQ(s.store().lookups(), 2);
}

TEST(CloudMeAndLogout, LogoutTellsTheCloudAndForgetsTheToken) {
  Stand s;
  s.store().set_item("tok");
  s.cloud.script("POST", "/api/native/logout", {{.status = 500, .body = ""}});
  auto out = test::run_logout(s.rt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_null());
  const auto seen = s.cloud.requests("POST", "/api/native/logout");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
  EXPECT_EQ(s.store().item(), std::nullopt);
}

TEST(CloudMeAndLogout, LogoutWithTheCloudDownStillForgetsTheToken) {
  Stand s;
  s.store().set_item("tok");
  ScopedEnv down("QUARLO_TEST_CLOUD_ORIGIN", dead_origin());
  auto out = test::run_logout(s.rt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_null());
  EXPECT_EQ(s.store().item(), std::nullopt);
}

}  // namespace
}  // namespace quarlo::desktop
