// Outgoing HTTP for the cloud and webhooks: loopback never goes through a
// proxy, a request without a token carries no Authorization header;
// cloud_request sends exactly the method, headers and body asked for.
#include "lib/cloud_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_cloud.h"
#include "support/recording_http_server.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

TEST(CloudHttp, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/x", true},  {"https://127.9.0.254/", true}, {"http://localhost/x", true},
      {"http://LocalHost:1", true},       {"http://[::1]:80/", true},     {"http://u:p@127.0.0.1/", true},
      {"http://128.0.0.1/", false},       {"http://127.0.0/", false},     {"http://127.0.0.1.example/", false},
      {"http://[::2]/", false},           {"http://cloud.invalid/", false}, {"127.0.0.1", false},
      {"http://1270.0.0.1/", false},
  };
  for (auto [url, loop] : cases) EXPECT_EQ(url_host_is_loopback(url), loop) << url;
}

TEST(CloudHttp, LoopbackGoesDirectWhateverTheProxySays) {
  test::RecordingHttpServer target({204});
  std::uint16_t closed;
  {
    test::RecordingHttpServer gone;
    closed = gone.port();
  }
  // A proxy that does not answer, and nothing in no_proxy.
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(closed));
  test::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:" + std::to_string(closed));
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto r = cloud_post_json(target.base_url() + "/hook", std::nullopt, R"({"a":1})", 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 204);
  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/hook");
  EXPECT_FALSE(reqs[0].headers.contains("authorization"));
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
}

TEST(CloudHttp, OnlyHttpAndHttpsAndAnyStatusIsAReply) {
  EXPECT_FALSE(cloud_post_json("file:///etc/passwd", std::nullopt, "{}", 2s));
  EXPECT_FALSE(cloud_post_json("ftp://127.0.0.1/x", std::nullopt, "{}", 2s));
  test::RecordingHttpServer refusing({404});
  auto r = cloud_post_json(refusing.base_url(), std::string_view("t"), "{}", 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(refusing.requests().at(0).headers["authorization"], "Bearer t");
}

// What reaches the cloud for each form of request: the content type only
// with a body, the bearer only when given, the extra headers as they are.
TEST(CloudRequest, SendsExactlyWhatWasAsked) {
  struct Case {
    const char* name;
    CloudMethod method;
    std::optional<std::string> bearer;
    CloudHeaders headers;
    std::optional<std::string> body;
    const char* seen_method;
  };
  const Case cases[] = {
      {"get", CloudMethod::kGet, "tok", {{"X-Machine-Hash", "abc"}}, std::nullopt, "GET"},
      {"post json", CloudMethod::kPost, "tok", {}, R"({"a":"\"q\""})", "POST"},
      {"post empty", CloudMethod::kPost, "tok", {{"X-Machine-Hash", "abc"}}, std::nullopt, "POST"},
      {"post json without bearer", CloudMethod::kPost, std::nullopt, {}, "{}", "POST"},
      {"delete", CloudMethod::kDelete, "t\"k", {}, std::nullopt, "DELETE"},
      {"delete with body", CloudMethod::kDelete, std::nullopt, {}, R"({"x":1})", "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeCloud cloud;
    cloud.script(c.seen_method, "/api/x", {{.status = 201, .body = R"({"ok":true})"}});
    auto r = cloud_request({.method = c.method, .url = cloud.origin() + "/api/x?q=1", .bearer = c.bearer,
                            .headers = c.headers, .json_body = c.body, .timeout = 10s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.seen_method);
    EXPECT_EQ(seen[0].target, "/api/x?q=1");
    EXPECT_EQ(seen[0].header("authorization"),
              c.bearer ? std::optional<std::string>("Bearer " + *c.bearer) : std::nullopt);
    EXPECT_EQ(seen[0].header("content-type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    EXPECT_FALSE(seen[0].header("expect"));
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value);
    EXPECT_EQ(seen[0].header("x-machine-hash").has_value(), !c.headers.empty());
  }
}

TEST(CloudRequest, AnswersAndFailures) {
  test::FakeCloud cloud;
  // The script moves on per request and its last entry repeats; an
  // unscripted path is a 404, still a reply.
  cloud.script("GET", "/s", {{.status = 500, .body = "oops", .content_type = "text/plain"},
                             {.status = 204, .body = ""}});
  const std::pair<int, std::string> expected[] = {{500, "oops"}, {204, ""}, {204, ""}};
  for (const auto& [status, body] : expected) {
    auto r = cloud_request({.url = cloud.origin() + "/s"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }
  auto missing = cloud_request({.method = CloudMethod::kPost, .url = cloud.origin() + "/nowhere"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A redirect is an answer, never followed.
  cloud.script("GET", "/moved", {{.status = 302, .body = "", .headers = {{"Location", "/s"}}}});
  const auto before = cloud.requests().size();
  auto moved = cloud_request({.url = cloud.origin() + "/moved"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(cloud.requests().size(), before + 1);

  // The answer is cut at 1 MiB.
  cloud.script("GET", "/big", {{.body = std::string((1 << 20) + 5000, 'x')}});
  auto big = cloud_request({.url = cloud.origin() + "/big"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), std::size_t{1} << 20);

  // An answer that never comes ends at the time limit; a closed port fails.
  cloud.script("DELETE", "/held", {{.hold = true}});
  EXPECT_FALSE(cloud_request({.method = CloudMethod::kDelete, .url = cloud.origin() + "/held",
                              .timeout = 300ms}));
  std::uint16_t closed;
  {
    test::FakeCloud gone;
    closed = gone.port();
  }
  EXPECT_FALSE(cloud_request({.url = "http://127.0.0.1:" + std::to_string(closed) + "/x"}));
  EXPECT_FALSE(cloud_request({.url = "file:///etc/passwd"}));
}

// A big body goes at once: no "Expect: 100-continue" round before it.
TEST(CloudRequest, LargeBodyWithoutExpect) {
  test::FakeCloud cloud;
  cloud.script("POST", "/big", {{.status = 200}});
  const std::string body = "\"" + std::string(2 << 20, 'a') + "\"";
  auto r = cloud_request({.method = CloudMethod::kPost, .url = cloud.origin() + "/big", .json_body = body});
  ASSERT_TRUE(r) << r.error();
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_FALSE(seen[0].header("expect"));
}

// A caller may give a request up while it waits: the held answer does not
// keep it to the time limit. A caller that never asks to is not disturbed.
TEST(CloudRequest, AbandonedWhenTheCallerSays) {
  test::FakeCloud cloud;
  cloud.script("POST", "/held", {{.hold = true}});
  cloud.script("GET", "/ok", {{.status = 200, .body = "{}"}});
  std::atomic<bool> give_up{false};
  std::atomic<int> asked{0};
  std::thread later([&] {
    if (cloud.wait_for_requests(1)) give_up = true;
  });
  auto held = cloud_request({.method = CloudMethod::kPost,
                             .url = cloud.origin() + "/held",
                             .json_body = "{}",
                             .timeout = 120s,
                             .abandon = [&] {
                               ++asked;
                               return give_up.load();
                             }});
  later.join();
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().find("aborted"), std::string::npos) << held.error();
  EXPECT_GT(asked.load(), 0);

  auto ok = cloud_request({.url = cloud.origin() + "/ok", .abandon = [] { return false; }});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace quarlo
