// The admin cloud routes on a real test-build daemon pointed at a fake
// cloud, called with curl and the admin token: the status object, linking
// with its body checks, and unlinking, which tells the cloud first and
// forgets the link whatever the cloud answered.
#include "cloud/cloud_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/cloud_link.h"
#include "foundation/cloud_notices.h"
#include "foundation/secret_store.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

struct CurlAnswer {
  int status = 0;
  std::string body;
};

constexpr const char* kNotLinked =
    R"({"accountSuspended":null,"linked":false,"needsRelink":null,"needsUpdate":null})";

class CloudRoutes : public testing::Test {
 protected:
  void SetUp() override {
    cloud_ = std::make_unique<test::FakeCloud>();
    origin_ = cloud_->origin();
    // This process reads the link too, with the daemon's idea of the cloud.
    origin_env_.emplace("QUARLO_TEST_CLOUD_ORIGIN", origin_);
    test::DaemonProcess::Options o;
    o.env["QUARLO_TEST_CLOUD_ORIGIN"] = origin_;
    daemon_ = std::make_unique<test::DaemonProcess>(home_.path(), o);
    token_ = daemon_->admin_token();
  }

  // curl with the admin token (unless `admin` is false); a body goes with
  // `content_type`, or with none at all when that is empty.
  CurlAnswer curl(const std::string& method, const std::string& path,
                  std::optional<std::string> body = std::nullopt,
                  const std::string& content_type = "application/json", bool admin = true) {
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "60", "-X", method,
                                     "-o", "-", "-w", "\n%{http_code}"};
    if (admin) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token_});
    // "Content-Type:" with nothing after it keeps curl from sending its own.
    if (body) {
      argv.insert(argv.end(), {"-H", content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type,
                               "--data-binary", *body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(daemon_->port()) + path);
    auto r = test::run_process(argv, {}, "", std::chrono::seconds(90));
    EXPECT_EQ(r.status, 0) << r.err;
    CurlAnswer a;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::stoi(r.out.substr(nl + 1));
    a.body = r.out.substr(0, nl);
    return a;
  }

  CurlAnswer status() { return curl("GET", "/admin/cloud/status"); }
  CurlAnswer link(const std::string& token) {
    return curl("POST", "/admin/cloud/link", R"({"url":"https://elsewhere.test","token":")" + token + R"("})");
  }
  std::string linked_status(const std::string& relink = "null") {
    return R"({"accountSuspended":null,"linked":true,"needsRelink":)" + relink +
           R"(,"needsUpdate":null,"url":")" + origin_ + R"("})";
  }
  void expect_forgotten() {
    EXPECT_EQ(status().body, kNotLinked);
    for (auto name : {kCloudLinkSecret, kTunnelTokenSecret, kTunnelHostnameSecret, kRelinkSecret, kNoticeSecret})
      EXPECT_FALSE(fs::exists(secret_path(name))) << name;
    EXPECT_FALSE(fs::exists(cloud_link_file_path()));
  }

  test::TempHome home_;
  std::unique_ptr<test::FakeCloud> cloud_;
  std::string origin_;
  std::optional<test::ScopedEnv> origin_env_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::string token_;
};

TEST_F(CloudRoutes, StatusAndLink) {
  // A stale relink file is not consulted while not linked.
  test::put_file(relink_file_path(), R"({"since":"2026-01-01T00:00:00Z","via":"push"})");
  auto s = status();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, kNotLinked);

  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::string content_type;
    bool admin;
    int status;
    std::string reply;  // whole, or its start when `prefix`
    bool prefix = false;
  };
  const std::string required = R"({"error":"url and token required"})";
  const Case refused[] = {
      {"address only slashes", R"({"url":"///","token":"x"})", "application/json", true, 400, required},
      {"address a slash", R"({"url":"/","token":"x"})", "application/json", true, 400, required},
      {"empty token", R"({"url":"https://elsewhere.test","token":""})", "application/json", true, 400, required},
      {"no content type", R"({"url":"x","token":"t"})", "", true, 415,
       "Expected request with `Content-Type: application/json`"},
      {"token missing", R"({"url":"x"})", "application/json", true, 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"token a number", R"({"url":"x","token":5})", "application/json", true, 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"shape checked before the caller", R"({"url":"x"})", "application/json", false, 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"not JSON", "{", "application/json", true, 400, "Failed to parse the request body as JSON: ", true},
      {"no admin token", R"({"url":"x","token":"t"})", "application/json", false, 401, "", true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = curl("POST", "/admin/cloud/link", c.body, c.content_type, c.admin);
    EXPECT_EQ(a.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(a.body.starts_with(c.reply)) << a.body;
    } else {
      EXPECT_EQ(a.body, c.reply);
    }
    EXPECT_EQ(status().body, kNotLinked);
  }

  auto linked = link("tok");
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(linked.body, R"({"ok":true})");
  // The link carries the build's cloud, not the address sent.
  EXPECT_EQ(status().body, linked_status());
  EXPECT_EQ(read_secret(kCloudLinkSecret), R"({"url":")" + origin_ + R"(","token":"tok"})");

  // A relink recorded by push delivery shows until the next link.
  ASSERT_TRUE(write_secret(kRelinkSecret, R"({"since":"2026-03-10T08:00:00Z","via":"push"})"));
  EXPECT_EQ(status().body, linked_status(R"({"since":"2026-03-10T08:00:00Z","via":"push"})"));
  ASSERT_TRUE(write_secret(kRelinkSecret,
                           R"({"since":"2026-03-10T08:00:00Z","via":"relay","reason":"machine_mismatch"})"));
  ASSERT_TRUE(write_secret(kNoticeSecret, R"({"accountSuspended":{"since":"2026-03-10T09:00:00Z","via":"relay_4423"}})"));
  EXPECT_EQ(status().body,
            R"({"accountSuspended":{"since":"2026-03-10T09:00:00Z","via":"relay_4423"},"linked":true,)"
            R"("needsRelink":{"reason":"machine_mismatch","since":"2026-03-10T08:00:00Z","via":"relay"},)"
            R"("needsUpdate":null,"url":")" + origin_ + R"("})");
  EXPECT_EQ(link("tok").status, 200);
  EXPECT_EQ(status().body,
            R"({"accountSuspended":{"since":"2026-03-10T09:00:00Z","via":"relay_4423"},"linked":true,)"
            R"("needsRelink":null,"needsUpdate":null,"url":")" + origin_ + R"("})");
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(CloudRoutes, UnlinkTellsTheCloudAndAlwaysForgets) {
  const std::string path = "/api/native/server-links/self";
  struct Case {
    const char* name;
    test::FakeCloudAnswer answer;
    bool released;
  };
  const Case cases[] = {
      {"released", {.status = 204, .body = ""}, true},
      {"released with a body", {.status = 200}, true},
      {"cloud error", {.status = 500, .body = "oops"}, false},
      {"not found", {.status = 404}, false},
      // The daemon gives up on its own: nothing else ends a held answer.
      {"never answered", {.hold = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->script("DELETE", path, {c.answer});
    ASSERT_EQ(link("tok").status, 200);
    ASSERT_TRUE(write_secret(kTunnelTokenSecret, "tt"));
    ASSERT_TRUE(write_secret(kTunnelHostnameSecret, "h.example"));
    const auto before = cloud_->requests(std::string("DELETE"), path).size();
    auto a = curl("DELETE", "/admin/cloud/link");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(R"({"ok":true,"seat_released":)") + (c.released ? "true" : "false") + "}");
    auto seen = cloud_->requests("DELETE", path);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().header("authorization"), "Bearer tok");
    EXPECT_EQ(seen.back().body, "");
    EXPECT_FALSE(seen.back().header("content-type"));
    EXPECT_FALSE(seen.back().header("x-machine-hash"));
    expect_forgotten();
  }

  // Not linked: nothing is sent.
  const auto total = cloud_->requests().size();
  auto a = curl("DELETE", "/admin/cloud/link");
  EXPECT_EQ(a.body, R"({"ok":true,"seat_released":false})");
  EXPECT_EQ(cloud_->requests().size(), total);

  // The cloud gone altogether.
  ASSERT_EQ(link("tok").status, 200);
  cloud_.reset();
  a = curl("DELETE", "/admin/cloud/link");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"seat_released":false})");
  expect_forgotten();
}

}  // namespace
}  // namespace quarlo
