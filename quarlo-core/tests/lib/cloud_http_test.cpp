// Outgoing HTTP for the cloud and webhooks: loopback never goes through a
// proxy, a request without a token carries no Authorization header.
#include "lib/cloud_http.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarlo
