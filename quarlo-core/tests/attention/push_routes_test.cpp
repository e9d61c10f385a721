// The push routes against the real daemon on a loopback port, with devices
// written into device-keys.json before it starts and requests signed the
// way a phone signs them: registering, dropping and counting tokens, who may
// do it, the body reader's refusals, and what the file holds afterwards.
#include "attention/push_routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "attention/push_tokens.h"
#include "auth/device_store.h"
#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::DaemonProcess;
using test::DeviceKey;
using test::HttpCall;
using test::HttpReply;

constexpr const char* kTok = "tok_aaaaaaaaaaaaaaaaaaaa";
constexpr std::uint8_t kPhoneSeed = 61, kOtherSeed = 62, kMuteSeed = 63;
// Devices "crowd-0" ... "crowd-49", each with a key of its own.
constexpr int kCrowd = 50;
constexpr std::uint8_t kCrowdSeed = 100;

class PushRoutes : public testing::Test {
 protected:
  PushRoutes() {
    test::ScopedEnv env("HOME", home_.path());
    DeviceTable t;
    auto add = [&](const std::string& id, std::uint8_t seed, bool can_push) {
      DeviceRecord r = test::signing_device(id, seed);
      r.permissions.canPush = can_push;
      t.devices[r.id] = r;
    };
    add("phone-1", kPhoneSeed, true);
    add("phone-2", kOtherSeed, true);
    add("mute", kMuteSeed, false);
    for (int i = 0; i < kCrowd; ++i)
      add("crowd-" + std::to_string(i), static_cast<std::uint8_t>(kCrowdSeed + i), true);
    EXPECT_TRUE(save_device_keys(t));
    daemon_ = std::make_unique<DaemonProcess>(home_.path());
  }

  // A request signed by the device (or unsigned without a device), with a
  // JSON body when one is given.
  HttpReply call(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt,
                 std::optional<std::pair<std::string, std::uint8_t>> device = {{"phone-1",
                                                                                kPhoneSeed}},
                 std::string content_type = "application/json") {
    HttpCall c{.method = method, .target = path, .body = std::move(body)};
    if (device)
      c.headers =
          DeviceKey(device->second)
              .signed_headers(device->first, method, path, test::now_ms_text(), test::next_nonce());
    if (c.body) c.headers.emplace_back("Content-Type", content_type);
    return test::http_call(daemon_->port(), c);
  }
  HttpReply push(const std::string& token, const std::string& extra = "",
                 std::pair<std::string, std::uint8_t> device = {"phone-1", kPhoneSeed}) {
    return call("POST", "/push/register", R"({"token": ")" + token + "\"" + extra + "}", device);
  }
  std::vector<PushToken> stored() {
    test::ScopedEnv env("HOME", home_.path());
    std::lock_guard lock(push_tokens_lock());
    return load_push_tokens();
  }
  std::string tokens_path() const { return home_.path() + "/.quarlo/push-tokens.json"; }

  test::TempDir home_;
  std::unique_ptr<DaemonProcess> daemon_;
};

const std::pair<std::string, std::uint8_t> kOther{"phone-2", kOtherSeed};
const std::pair<std::string, std::uint8_t> kMute{"mute", kMuteSeed};

TEST_F(PushRoutes, ARegistrationIsStoredForTheCallerInTheFilesForm) {
  auto r = push(kTok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"count":1,"ok":true})");
  EXPECT_EQ(test::file_text(tokens_path()),
            "[\n  {\n    \"token\": \"tok_aaaaaaaaaaaaaaaaaaaa\",\n    \"platform\": \"ios\",\n"
            "    \"deviceId\": \"phone-1\"\n  }\n]");
  EXPECT_EQ(test::file_mode(tokens_path()), 0600u);
}

TEST_F(PushRoutes, TokenTextAndLength) {
  struct Case {
    std::string token;
    int status;
    std::string body;
  } cases[] = {
      {"   ", 400, R"({"error":"token required"})"},
      {"", 400, R"({"error":"token required"})"},
      {std::string(19, 'a'), 400, R"({"error":"invalid push token"})"},
      {std::string(20, 'b'), 200, ""},
      {std::string(4096, 'c'), 200, ""},
      {std::string(4097, 'd'), 400, R"({"error":"invalid push token"})"},
      {"  " + std::string(20, 'e') + "  ", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = push(c.token);
    EXPECT_EQ(r.status, c.status) << c.token.size();
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    ASSERT_FALSE(stored().empty());
    EXPECT_EQ(stored().back().token, c.token) << "stored as sent, white space and all";
  }
  // A blank token is refused only after authentication and the permission.
  EXPECT_EQ(call("POST", "/push/register", R"({"token": "   "})", std::nullopt).status, 401);
  EXPECT_EQ(push("   ", "", kMute).status, 403);
}

TEST_F(PushRoutes, TheBodyReaderRefusesBeforeAuthentication) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::pair<const char*, const char*> wrong_shapes[] = {
      {"/push/register", R"({})"},
      {"/push/register", R"({"platform": "ios"})"},
      {"/push/register", R"({"token": 7})"},
      {"/push/register", R"({"token": "tok_aaaaaaaaaaaaaaaaaaaa", "platform": 7})"},
      {"/push/register", R"({"token": "tok_aaaaaaaaaaaaaaaaaaaa", "deviceId": 7})"},
      {"/push/unregister", R"({})"},
      {"/push/unregister", R"({"token": null})"},
  };
  for (const auto& [path, body] : wrong_shapes) {
    for (auto device :
         {std::optional<std::pair<std::string, std::uint8_t>>{{"phone-1", kPhoneSeed}},
          std::optional<std::pair<std::string, std::uint8_t>>{}}) {
      auto r = call("POST", path, body, device);
      EXPECT_EQ(r.status, 422) << path << " " << body;
      EXPECT_EQ(r.body.rfind(shape, 0), 0u) << r.body;
    }
  }
  auto typed = call("POST", "/push/register", R"({"token": "x"})", std::nullopt, "text/plain");
  EXPECT_EQ(typed.status, 415);
  EXPECT_EQ(typed.body, "Expected request with `Content-Type: application/json`");
  auto broken = call("POST", "/push/register", "{", std::nullopt);
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << broken.body;
}

TEST_F(PushRoutes, OneEntryPerTokenAndPerDeviceAlwaysTheCallers) {
  const std::string a(20, 'a'), b(20, 'b'), c(20, 'c');
  EXPECT_EQ(push(a).body, R"({"count":1,"ok":true})");
  EXPECT_EQ(push(b, "", kOther).body, R"({"count":2,"ok":true})");
  // The same token again: one entry, moved to the end, newer platform.
  EXPECT_EQ(push(a, R"(, "platform": "android")").body, R"({"count":2,"ok":true})");
  EXPECT_EQ(stored(), (std::vector<PushToken>{{b, "ios", "phone-2"}, {a, "android", "phone-1"}}));
  // A second token of the same device replaces the first.
  EXPECT_EQ(push(c).body, R"({"count":2,"ok":true})");
  EXPECT_EQ(stored(), (std::vector<PushToken>{{b, "ios", "phone-2"}, {c, "ios", "phone-1"}}));
  // Naming no device, or another one, still ties the token to the caller;
  // an empty platform is "ios".
  EXPECT_EQ(push(a, R"(, "deviceId": null, "platform": "")").status, 200);
  EXPECT_EQ(stored().back(), (PushToken{a, "ios", "phone-1"}));
  EXPECT_EQ(push(a, R"(, "deviceId": "phone-2")").status, 200);
  EXPECT_EQ(stored(), (std::vector<PushToken>{{b, "ios", "phone-2"}, {a, "ios", "phone-1"}}));
}

TEST_F(PushRoutes, StatusCountsEveryDevicesTokensAndSaysWhetherALinkExists) {
  auto r = call("GET", "/push/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"configured":false,"registered":0})");
  push(std::string(20, 'a'));
  push(std::string(20, 'b'), "", kOther);
  EXPECT_EQ(call("GET", "/push/status").body, R"({"configured":false,"registered":2})");
  {
    test::ScopedEnv env("HOME", home_.path());
    ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://x.example","token":"t"})"));
  }
  EXPECT_EQ(call("GET", "/push/status", std::nullopt, kOther).body,
            R"({"configured":true,"registered":2})");
}

TEST_F(PushRoutes, OnlySignedDevicesAllowedNotificationsGetIn) {
  const std::string token_body = R"({"token": "tok_aaaaaaaaaaaaaaaaaaaa"})";
  struct Route {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  } routes[] = {{"POST", "/push/register", token_body},
                {"POST", "/push/unregister", token_body},
                {"GET", "/push/status", std::nullopt}};
  for (const auto& rt : routes) {
    auto mute = call(rt.method, rt.path, rt.body, kMute);
    EXPECT_EQ(mute.status, 403) << rt.path;
    EXPECT_EQ(mute.body, R"({"error":"role: notifications not permitted"})");
    auto bare = call(rt.method, rt.path, rt.body, std::nullopt);
    EXPECT_EQ(bare.status, 401) << rt.path;
    EXPECT_EQ(bare.body, R"({"error":"unauthorized"})");
  }
  EXPECT_TRUE(stored().empty());
  // Locked out after ten bad signatures: still 401, never 429, even signed.
  for (int i = 0; i < 10; ++i)
    call("GET", "/push/status", std::nullopt, std::pair<std::string, std::uint8_t>{"phone-1", 99});
  for (const auto& rt : routes) {
    auto locked = call(rt.method, rt.path, rt.body);
    EXPECT_EQ(locked.status, 401) << rt.path;
    EXPECT_EQ(locked.body, R"({"error":"unauthorized"})");
  }
}

TEST_F(PushRoutes, UnregisterDropsOnlyTheCallersOwnTokens) {
  // Nothing stored: still ok, and the file now exists, empty.
  auto none = call("POST", "/push/unregister", R"({"token": "not-stored-anywhere-xx"})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"ok":true})");
  EXPECT_EQ(test::file_text(tokens_path()), "[]");

  const std::string mine(20, 'm'), theirs(20, 't');
  push(mine);
  push(theirs, "", kOther);
  auto other = call("POST", "/push/unregister", R"({"token": ")" + theirs + "\"}");
  EXPECT_EQ(other.body, R"({"ok":true})");
  EXPECT_EQ(stored().size(), 2u) << "another device's token stays";
  EXPECT_EQ(call("POST", "/push/unregister", R"({"token": ")" + mine + "\"}").body,
            R"({"ok":true})");
  EXPECT_EQ(stored(), (std::vector<PushToken>{{theirs, "ios", "phone-2"}}));
}

TEST_F(PushRoutes, FilesThatAreNoTokenListReadAsEmptyAndAreKeptAside) {
  const std::string a(20, 'a');
  test::put_file(tokens_path(), R"([{"token": ")" + a + R"("}])");
  EXPECT_EQ(call("GET", "/push/status").body, R"({"configured":false,"registered":0})");

  test::put_file(tokens_path(), "{");
  EXPECT_EQ(push(a).body, R"({"count":1,"ok":true})");
  EXPECT_EQ(test::damaged_copies(tokens_path()), std::vector<std::string>{"{"});
  EXPECT_TRUE(daemon_->wait_err("push: " + tokens_path() + " is damaged")) << daemon_->err();
  EXPECT_EQ(stored(), (std::vector<PushToken>{{a, "ios", "phone-1"}}));

  // An entry read with a null device is written back without the key.
  test::put_file(tokens_path(),
                 R"([{"token": ")" + a + R"(", "platform": "ios", "deviceId": null}])");
  push(std::string(20, 'b'));
  EXPECT_EQ(test::file_text(tokens_path()).find("null"), std::string::npos);
  EXPECT_EQ(stored(), (std::vector<PushToken>{{a, "ios", std::nullopt},
                                              {std::string(20, 'b'), "ios", "phone-1"}}));
}

TEST_F(PushRoutes, FiftyDevicesRegisteringAtOnceLoseNothing) {
  std::vector<std::thread> threads;
  std::vector<int> statuses(kCrowd);
  for (int i = 0; i < kCrowd; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = push("token-of-crowd-device-" + std::to_string(100 + i), "",
                         {"crowd-" + std::to_string(i), static_cast<std::uint8_t>(kCrowdSeed + i)})
                        .status;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCrowd; ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(stored().size(), static_cast<std::size_t>(kCrowd));
}

}  // namespace
}  // namespace quarlo
