// A phone's own device routes against the real daemon, for what only the
// daemon's side shows: the audit entries and the device revision of an
// unpairing and a key rotation, and what happens when device-keys.json
// cannot be saved. What the phone sees of these routes is played by the
// independent phone in tests/e2e/device_self_test.py.
#include "devices/device_self_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "auth/credentials.h"
#include "auth/device_store.h"
#include "foundation/audit.h"
#include "support/audit_entries.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;
using test::DaemonProcess;
using test::DeviceKey;
using test::HttpCall;
using test::HttpReply;
using test::parse_json;

TEST(RequestNonce, OnlyVisibleAsciiIsANonce) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> want;
  } cases[] = {
      {"n-1", "n-1"},
      {"with space ~", "with space ~"},
      {"", ""},
      {"tab\there", std::nullopt},
      {"del\x7f", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderList headers;
    if (c.header) headers.add("X-Nonce", *c.header);
    EXPECT_EQ(request_nonce(headers), c.want) << c.header.value_or("(none)");
  }
}

constexpr const char* kPhone = "op-1";
constexpr std::uint8_t kPhoneSeed = 81, kNewSeed = 82;

class DeviceSelf : public testing::Test {
 protected:
  DeviceSelf() {
    test::ScopedEnv env("HOME", home_.path());
    DeviceTable t;
    DeviceRecord r = test::signing_device(kPhone, kPhoneSeed, "Op");
    r.installId = "inst-op";
    r.permissions.role = Role::kOperate;
    t.devices[r.id] = r;
    EXPECT_TRUE(save_device_keys(t));
    daemon_ = std::make_unique<DaemonProcess>(home_.path());
    token_ = daemon_->admin_token();
  }

  HttpReply signed_call(std::uint8_t seed, const std::string& method, const std::string& path,
                        std::optional<std::string> body = std::nullopt,
                        const std::string& nonce = test::next_nonce()) {
    HttpCall c{.method = method, .target = path, .body = std::move(body)};
    c.headers = DeviceKey(seed).signed_headers(kPhone, method, path, test::now_ms_text(), nonce);
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    return test::http_call(daemon_->port(), c);
  }
  // A rotation to the key of `new_seed`, its statement signed with the
  // current key.
  HttpReply rotate(std::uint8_t new_seed) {
    const std::string nonce = test::next_nonce();
    const std::string key = DeviceKey(new_seed).public_text();
    const std::string statement = rotation_statement(kPhone, nonce, key, "inst-op");
    return signed_call(kPhoneSeed, "POST", "/devices/rotate",
                       json::dump(Json{{"installId", "inst-op"},
                                       {"publicKey", key},
                                       {"signature", DeviceKey(kPhoneSeed).sign(statement)}}),
                       nonce);
  }
  std::uint64_t rev() {
    HttpCall c{.method = "GET", .target = "/admin/status"};
    c.headers = {{"Authorization", "Bearer " + token_}};
    auto r = test::http_call(daemon_->port(), c);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body)["devicesRev"].get<std::uint64_t>();
  }
  std::vector<AuditEntry> audits(AuditKind kind) {
    test::ScopedEnv env("HOME", home_.path());
    return test::audit_entries_of(kind);
  }
  // Every later save of device-keys.json fails: a folder stands in its way.
  void block_the_store() {
    test::put_folder_in_place_of(home_.path() + "/.quarlo/device-keys.json");
  }

  test::TempDir home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string token_;
};

constexpr const char* kNotSaved = R"({"error":"could not save device-keys.json: )";

TEST_F(DeviceSelf, UnpairingIsAuditedAsTheDeviceItself) {
  const auto rev0 = rev();
  auto r = signed_call(kPhoneSeed, "DELETE", "/devices/me");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(rev(), rev0 + 1);
  auto entries = audits(AuditKind::kDeviceRevoke);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, kPhone);
  EXPECT_EQ(entries[0].role, "operate");
  EXPECT_TRUE(json::same_value(entries[0].detail,
                               Json{{"by", "self"}, {"deviceId", kPhone}, {"name", "Op"}}))
      << entries[0].detail.dump();
}

TEST_F(DeviceSelf, ARotationIsAuditedWithAnEmptyDetail) {
  const auto rev0 = rev();
  auto r = rotate(kNewSeed);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deviceId":"op-1","ok":true})");
  EXPECT_EQ(rev(), rev0 + 1);
  auto entries = audits(AuditKind::kDeviceRotate);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, kPhone);
  EXPECT_EQ(entries[0].role, "operate");
  EXPECT_FALSE(entries[0].session);
  EXPECT_TRUE(json::same_value(entries[0].detail, Json::object())) << entries[0].detail.dump();
}

TEST_F(DeviceSelf, ARotationThatCannotBeSavedKeepsTheOldKey) {
  block_the_store();
  const auto rev0 = rev();
  auto r = rotate(kNewSeed);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind(kNotSaved, 0), 0u) << r.body;
  EXPECT_EQ(signed_call(kPhoneSeed, "GET", "/devices/me").status, 200) << "the old key works";
  EXPECT_EQ(signed_call(kNewSeed, "GET", "/devices/me").status, 401);
  EXPECT_EQ(rev(), rev0);
  EXPECT_TRUE(audits(AuditKind::kDeviceRotate).empty());
}

TEST_F(DeviceSelf, AnUnpairingThatCannotBeSavedStillShutsTheDeviceOut) {
  block_the_store();
  const auto rev0 = rev();
  auto r = signed_call(kPhoneSeed, "DELETE", "/devices/me");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind(kNotSaved, 0), 0u) << r.body;
  EXPECT_EQ(signed_call(kPhoneSeed, "GET", "/devices/me").status, 401);
  EXPECT_EQ(rev(), rev0 + 1);
  EXPECT_EQ(audits(AuditKind::kDeviceRevoke).size(), 1u);
}

}  // namespace
}  // namespace quarlo
